#include "web/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "web/engine.h"
#include "web/request_rules.h"

namespace qvhub::web {

namespace {

// One named entry of a registry table; taken names and empty entries are refused.
template <class Table, class Value>
Status PutNamed(Table& table, std::string_view what, std::string_view name, Value value) {
    if (name.empty() || !value) return Fail("register {} {:?}: empty", what, name);
    if (table.contains(name)) return Fail("{} {} is registered already", what, name);
    table.emplace(std::string(name), std::move(value));
    return {};
}

}  // namespace

Status HandlerRegistry::Register(std::string_view name, Handler handler) {
    std::lock_guard lock(handlerRegistryMutex_);
    return PutNamed(handlers_, "handler", name, std::move(handler));
}

std::optional<Handler> HandlerRegistry::Find(std::string_view name) const {
    std::lock_guard lock(handlerRegistryMutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return std::nullopt;
    return it->second;
}

Status HandlerRegistry::RegisterAdmission(std::string_view name, Admission admit) {
    std::lock_guard lock(handlerRegistryMutex_);
    return PutNamed(admissions_, "admission", name, std::move(admit));
}

Admission HandlerRegistry::FindAdmission(std::string_view name) const {
    std::lock_guard lock(handlerRegistryMutex_);
    auto it = admissions_.find(name);
    return it == admissions_.end() ? Admission{} : it->second;
}

HandlerRegistry& GlobalHandlers() {
    static HandlerRegistry registry;
    return registry;
}

HandlerRegistrar::HandlerRegistrar(std::string_view name, Handler handler) {
    if (auto s = GlobalHandlers().Register(name, std::move(handler)); !s)
        core::qvlog::Error("{}", s.error());
}

HandlerRegistrar::HandlerRegistrar(std::string_view name, Handler handler, Admission admit)
    : HandlerRegistrar(name, std::move(handler)) {
    if (auto s = GlobalHandlers().RegisterAdmission(name, std::move(admit)); !s)
        core::qvlog::Error("{}", s.error());
}

// --- WebDAV hand-over ---------------------------------------------------------------

namespace {

std::mutex davHandlerMutex;
DavHandler davHandler;     // guarded by davHandlerMutex
Admission davAdmission;    // guarded by davHandlerMutex

constexpr std::string_view kDavSwitchClosed = "webdav qvdav switch is close";

bool DavPath(std::string_view path) {
    return path == kDavPrefix || (path.size() > kDavPrefix.size() && path.starts_with("/qvdav/"));
}

bool DavSwitchOn() {
    return core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.WebdavSwitch; });
}

}  // namespace

void SetProcessDavHandler(DavHandler handler, Admission admission) {
    std::lock_guard lock(davHandlerMutex);
    davHandler = std::move(handler);
    davAdmission = std::move(admission);
}

void WebdavProcess(Context& c) {
    auto& path = c.request.path;
    if (!DavPath(path)) {
        c.Status(200);  // OPTIONS /: nothing to hand over
        return;
    }
    if (path == kDavPrefix) path = "/qvdav/";
    path.erase(0, kDavPrefix.size());
    if (!DavSwitchOn()) {
        c.String(400, std::string(kDavSwitchClosed));
        core::userlog::SendUserLog(2, "webdav", "{}", kDavSwitchClosed);
        return;
    }
    DavHandler h;
    {
        std::lock_guard lock(davHandlerMutex);
        h = davHandler;
    }
    if (h) {
        h(c, true);
        return;
    }
    c.String(501, "webdav is not available yet");
}

Handler WebdavAdmission(Context& c) {
    Admission admit;
    bool served = false;
    {
        std::lock_guard lock(davHandlerMutex);
        admit = davAdmission;
        served = static_cast<bool>(davHandler);
    }
    // What the hand-over answers without the WebDAV server, it answers here as well.
    if (!DavPath(c.request.path) || !DavSwitchOn() || !served) return Handler(WebdavProcess);
    return admit ? admit(c) : Handler{};
}

// --- binding ------------------------------------------------------------------------

namespace {

// Handlers the frame itself owns and needs for the tables.
std::optional<Handler> FrameHandler(std::string_view name) {
    if (name == "WebdavProcess") return Handler(WebdavProcess);
    return std::nullopt;
}

std::optional<Handler> Lookup(const HandlerRegistry& registry, std::string_view name) {
    if (auto h = registry.Find(name)) return h;
    return FrameHandler(name);
}

void ApplyParams(Request& r, std::span<const FixedParam> params) {
    for (const auto& p : params) {
        if (p.name == "t") {
            r.SetParam("t", std::string(p.value));
            continue;
        }
        std::erase_if(r.query, [&](const Field& f) { return f.name == p.name; });
        r.query.push_back({std::string(p.name), std::string(p.value)});
    }
}

const RouteEntry* PageRow(std::string_view handler) {
    const auto pages = PageRoutes();
    auto it = std::find_if(pages.begin(), pages.end(),
                           [&](const RouteEntry& r) { return r.handler == handler; });
    return it == pages.end() ? nullptr : &*it;
}

// Routes whose legal bodies pass the small-body limit (uploads, batches of names, texts,
// restores, WebDAV): streamed to a signed-in caller, or to any caller that the handler's
// admission (token, credentials, a share visitor's link) lets through.
constexpr std::pair<std::string_view, BodyClass> kLargeBodies[] = {
    {"FileuploaFilePost", BodyClass::Open},
    {"FileuploaFolderPost", BodyClass::Open},
    {"WebdavFileuploaFilePost", BodyClass::Session},
    {"WebdavFileuploaFolderPost", BodyClass::Session},
    {"MutiFileExist", BodyClass::Session},
    {"UploadCfgConfigFile", BodyClass::Session},
    {"SaveText", BodyClass::Session},
    {"WebdavSaveText", BodyClass::Session},
    {"UpdateWebBackground", BodyClass::Session},
    {"GzipFolderPost", BodyClass::Session},
    {"OperObjectExec", BodyClass::Session},
    {"CopyObject", BodyClass::Session},
    {"MoveObject", BodyClass::Session},
    {"WebdavCopyObject", BodyClass::Session},
    {"WebdavMoveObject", BodyClass::Session},
    {"AddCollectFile", BodyClass::Session},
    {"DeleteCollectFile", BodyClass::Session},
    {"SaveFile", BodyClass::Open},
    {"UploadPost", BodyClass::Open},
    {"WebdavProcess", BodyClass::Open},
};

BodyClass RowBodyClass(const RouteEntry& row) {
    for (const auto& [name, body] : kLargeBodies)
        if (row.handler == name || (!row.into.empty() && row.into == name)) return body;
    return BodyClass::Small;
}

Admission RowAdmission(const HandlerRegistry& registry, const RouteEntry& row) {
    // The handler the row is bound to: its own, else a thin entry's page handler.
    for (const auto name : {row.handler, row.into}) {
        if (name.empty()) continue;
        if (auto admit = registry.FindAdmission(name)) return admit;
        if (name == "WebdavProcess") return WebdavAdmission;
    }
    return {};
}

void HandleRow(Engine& e, const HandlerRegistry& registry, const RouteEntry& row) {
    e.Handle(row.method, row.path, BindRoute(registry, row));
    const auto body = RowBodyClass(row);
    if (body == BodyClass::Open)
        e.SetBodyClass(row.method, row.path, body, RowAdmission(registry, row));
    else if (body != BodyClass::Small)
        e.SetBodyClass(row.method, row.path, body);
}

}  // namespace

bool IsPageRow(const RouteEntry& row) {
    if (row.method != "GET" || row.path.starts_with(kApiPrefix) || row.path.ends_with("/api"))
        return false;
    if (row.path.ends_with("/*t")) return true;
    return row.handler.ends_with("Get") || row.handler == "UserLog";
}

Handler SeamHandler(const RouteEntry& row, bool pageRow) {
    return [name = std::string(row.handler), admin = row.admin_only, pageRow](Context& c) {
        const auto s = GetSession(c);
        const bool asPage = pageRow && !WantsJson(c);
        if (!s.signedIn) {
            if (asPage)
                RenderLoginPage(c);
            else
                ReplyNoLogin(c);
            return;
        }
        if (admin && !IsAdministrator(s.username)) {
            ReplyNotAdmin(c);
            return;
        }
        ReplyFail(c, fmt::format("{} is not available yet", name));
    };
}

Handler BindRoute(const HandlerRegistry& registry, const RouteEntry& row) {
    if (auto h = Lookup(registry, row.handler)) return *h;
    if (row.into.empty()) return SeamHandler(row, IsPageRow(row));
    // A thin entry: its page handler with the fixed parameters set first.
    Handler target;
    if (auto h = Lookup(registry, row.into)) {
        target = *h;
    } else {
        RouteEntry page = row;
        if (const auto* p = PageRow(row.into)) page = *p;
        page.handler = row.into;
        page.admin_only = page.admin_only || row.admin_only;
        target = SeamHandler(page, true);
    }
    return [target = std::move(target), params = row.params](Context& c) {
        ApplyParams(c.request, params);
        target(c);
    };
}

RouteHooks BindRouteTables(const HandlerRegistry& registry) {
    RouteHooks hooks;
    const auto dav = DavRoutes();
    hooks.webdavProcess = BindRoute(registry, dav.front());
    hooks.webdavRoutes = [&registry, dav](Engine& e) {
        for (const auto& row : dav.subspan(1))
            HandleRow(e, registry, row);
    };
    const auto pages = PageRoutes();
    const auto login = std::find_if(pages.begin(), pages.end(), [](const RouteEntry& r) {
        return r.method == "GET" && r.path == "/login";
    });
    const std::size_t split = static_cast<std::size_t>(login - pages.begin());
    hooks.pagesUpToLogin = [&registry, before = pages.first(split)](Engine& e) {
        for (const auto& row : before)
            HandleRow(e, registry, row);
    };
    if (login != pages.end()) hooks.loginGet = BindRoute(registry, *login);
    hooks.pagesAfterLogin = [&registry,
                             after = pages.subspan(std::min(split + 1, pages.size()))](Engine& e) {
        for (const auto& row : after)
            HandleRow(e, registry, row);
    };
    hooks.apiRoutes = [&registry](Engine& e) {
        for (const auto& group : ApiGroups())
            for (const auto& row : group.routes)
                HandleRow(e, registry, row);
    };
    return hooks;
}

}  // namespace qvhub::web
