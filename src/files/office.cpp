#include "files/office.h"

#include <curl/curl.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_text.h"
#include "core/address_lookup.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "core/values.h"
#include "files/inline_file.h"
#include "files/path_gate.h"
#include "frame/admin_gate.h"
#include "frame/error_page.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

// The edited document is held whole in memory before it is written.
constexpr std::size_t kMaxSavedDocument = std::size_t(256) << 20;
constexpr std::chrono::seconds kSaveFetchTimeout{120};
constexpr std::size_t kMaxCallbackBody = std::size_t(1) << 20;
constexpr int kGrantTokenLength = 32;

struct KindRow {
    std::string_view ext;
    std::string_view type;
};
constexpr KindRow kKinds[] = {
    {"doc", "word"},   {"docm", "word"},  {"docx", "word"},  {"dot", "word"},   {"dotm", "word"},
    {"dotx", "word"},  {"epub", "word"},  {"fb2", "word"},   {"fodt", "word"},  {"htm", "word"},
    {"html", "word"},  {"mht", "word"},   {"mhtml", "word"}, {"odt", "word"},   {"ott", "word"},
    {"rtf", "word"},   {"stw", "word"},   {"sxw", "word"},   {"txt", "word"},   {"wps", "word"},
    {"wpt", "word"},   {"xml", "word"},   {"csv", "cell"},   {"et", "cell"},    {"ett", "cell"},
    {"fods", "cell"},  {"ods", "cell"},   {"ots", "cell"},   {"sxc", "cell"},   {"xls", "cell"},
    {"xlsb", "cell"},  {"xlsm", "cell"},  {"xlsx", "cell"},  {"xlt", "cell"},   {"xltm", "cell"},
    {"xltx", "cell"},  {"dps", "slide"},  {"dpt", "slide"},  {"fodp", "slide"}, {"odp", "slide"},
    {"otp", "slide"},  {"pot", "slide"},  {"potm", "slide"}, {"potx", "slide"}, {"pps", "slide"},
    {"ppsm", "slide"}, {"ppsx", "slide"}, {"ppt", "slide"},  {"pptm", "slide"}, {"pptx", "slide"},
    {"sxi", "slide"},  {"djvu", "pdf"},   {"docxf", "pdf"},  {"oform", "pdf"},  {"oxps", "pdf"},
    {"pdf", "pdf"},    {"xps", "pdf"},
};

std::string ClientAddress(const web::Context& c) {
    return c.request.remoteAddr == "::1" ? std::string("127.0.0.1") : c.request.remoteAddr;
}

void ReplyError(web::Context& c, int code, int status = 200) {
    c.Json(status, {{"error", code}});
}

// Who may reach a path through a document-server endpoint: the holder of a grant's token,
// or a signed-in user through the path gate.
struct EndpointCaller {
    std::optional<OfficeGrant> grant;
    web::SessionAnswer session;
};

std::optional<EndpointCaller> Authorise(web::Context& c, std::string_view endpoint) {
    EndpointCaller caller;
    const std::string token = c.request.Query("fileToken");
    if (!token.empty()) caller.grant = OfficeGrants().Find(token);
    if (!caller.grant) caller.session = web::GetSession(c);
    if (!caller.grant && !caller.session.signedIn) {
        core::qvlog::Error("{} refused, client({}) fileToken({})", endpoint, ClientAddress(c),
                           token);
        return std::nullopt;
    }
    return caller;
}

std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> ParseUrl(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return {nullptr, curl_url_cleanup};
    return u;
}

std::string UrlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// Go's ParseRequestURI: an absolute URL or an absolute path.
Status CheckRequestUri(std::string_view text) {
    const auto bad = [&] { return Fail("parse \"{}\": invalid URI for request", text); };
    if (text.starts_with('/')) return {};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return bad();
    for (char ch : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
            return bad();
    return {};
}

}  // namespace

std::string_view DocumentType(std::string_view ext) {
    for (const auto& row : kKinds)
        if (row.ext == ext) return row.type;
    return {};
}

bool ListedIn(std::string_view list, std::string_view ext) {
    return list.find(ext) != std::string_view::npos;
}

std::string DocumentKey(std::string_view path, const struct timespec& modTime) {
    std::tm tm{};
    const std::time_t t = modTime.tv_sec;
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = fmt::format("{}:{}", path, stamp);
    if (modTime.tv_nsec != 0) {
        std::string frac = fmt::format("{:09}", modTime.tv_nsec);
        while (frac.back() == '0')
            frac.pop_back();
        text += "." + frac;
    }
    const long offset = tm.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    text += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                        tm.tm_zone ? tm.tm_zone : "");
    return core::Md5Hex(text);
}

std::string OfficeGrantTable::Grant(std::string path, bool edit) {
    std::string token = core::GetRandomString(kGrantTokenLength);
    std::string digest = core::Sha256Hex(token);
    std::lock_guard lock(officeGrantsMutex_);
    while (order_.size() >= capacity_ && !order_.empty()) {
        byDigest_.erase(order_.front());
        order_.pop_front();
    }
    byDigest_[digest] = OfficeGrant{std::move(path), edit};
    order_.push_back(std::move(digest));
    return token;
}

std::optional<OfficeGrant> OfficeGrantTable::Find(std::string_view token) const {
    const std::string digest = core::Sha256Hex(token);
    std::lock_guard lock(officeGrantsMutex_);
    auto it = byDigest_.find(digest);
    if (it == byDigest_.end()) return std::nullopt;
    return it->second;
}

std::size_t OfficeGrantTable::Size() const {
    std::lock_guard lock(officeGrantsMutex_);
    return byDigest_.size();
}

OfficeGrantTable& OfficeGrants() {
    static OfficeGrantTable table;
    return table;
}

std::expected<OnlineOffice, std::string> ParseOnlineOffice(std::string_view body) {
    const auto j = core::ParseJson(body);
    if (!j.is_object()) return std::unexpected("the body is no JSON object");
    OnlineOffice out;
    std::string error;
    // A missing or null member keeps its default; any other kind is the body's error.
    auto take = [&]<class T>(const nlohmann::json& from, std::string_view key, T& field) {
        if (!error.empty()) return;
        auto v = core::JsonGetOr<T>(from, key, std::move(field));
        if (v)
            field = std::move(*v);
        else
            error = v.error().message;
    };
    take(j, "key", out.Key);
    take(j, "status", out.Status);
    take(j, "url", out.Url);
    take(j, "users", out.Users);
    if (const auto* actions = core::JsonFind(j, "actions"); actions && !actions->is_null()) {
        if (!actions->is_array()) return std::unexpected("\"actions\" is not a list");
        for (const auto& a : *actions) {
            if (!a.is_object()) return std::unexpected("an action is not an object");
            OfficeAction action;
            take(a, "type", action.Type);
            take(a, "userid", action.Userid);
            out.Actions.push_back(std::move(action));
        }
    }
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
}

Status CheckFetchUrl(std::string_view url, std::string_view officeUrl) {
    // curl's own parser, so the host checked is the host curl will connect to.
    auto u = ParseUrl(url);
    if (!u) return Fail("url({}) does not parse", url);
    const std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return Fail("url({}) is not http", url);
    auto office = ParseUrl(officeUrl);
    const std::string officeHost = office ? UrlPart(office.get(), CURLUPART_HOST) : std::string();
    if (officeHost.empty()) return Fail("no document server is configured");
    if (UrlPart(u.get(), CURLUPART_HOST) != officeHost)
        return Fail("url({}) is not on the document server's host({})", url, officeHost);
    return {};
}

bool OfficeBranch(web::Context& c, std::string_view user, const std::string& path, bool signedIn,
                  bool mayChange) {
    const std::string ext = FileExt(path);
    const std::string_view type = DocumentType(ext);
    if (type.empty()) return false;
    struct Office {
        bool on = false;
        std::string write, read, accessIP, url;
        std::int64_t port = 0;
    };
    const auto office = core::Settings().Read([](const core::TotalAllData& live) {
        const auto& b = live.BasicData;
        return Office{b.OnlineEdit,     b.OfficeWrite, b.OfficeRead,
                      b.OfficeAccessIP, b.OfficeUrl,   b.WebPort};
    });
    const bool inWrite = ListedIn(office.write, ext);
    const bool inRead = ListedIn(office.read, ext);
    if (!inWrite && !inRead) core::qvlog::Warning("-----------match {} failed", ext);
    if (!office.on || (!inWrite && !inRead)) return false;
    const bool edit = inWrite && mayChange;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        frame::ErrorGet(c, fmt::format("stat {}: {}", path, std::strerror(errno)));
        return true;
    }
    const std::string key = DocumentKey(path, st.st_mtim);
    const std::string token = OfficeGrants().Grant(path, edit);
    core::qvlog::Info("open office file({}) path({})", ext, path);
    c.Html(200, "onlyOffice.html",
           {{"user", user},
            {"path", path},
            {"port", office.port},
            {"name", BaseName(path)},
            {"fileType", ext},
            {"documentType", type},
            {"officeAccessIP", office.accessIP},
            {"officeUrl", office.url},
            {"isLogin", signedIn},
            {"key", key},
            {"edit", edit},
            {"fileToken", token}});
    return true;
}

void ImportFileGet(web::Context& c) {
    auto caller = Authorise(c, "import-file");
    if (!caller) return ReplyError(c, 401);
    std::string path = c.request.Query("path");
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string target;
    if (caller->grant) {
        if (caller->grant->path != path) return ReplyError(c, 401);
        target = path;
    } else {
        auto gated = FilePermissionProcess(caller->session.username, path, kOpOpen);
        if (!gated) return ReplyError(c, 401);
        target = gated->Path();
    }
    struct stat st {};
    if (target.empty() || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        core::qvlog::Error("not file:{} client({})", target, ClientAddress(c));
        return ReplyError(c, 404);
    }
    if (::access(target.c_str(), R_OK) != 0) {
        core::qvlog::Error("open file({}) failed: {} client({})", target, std::strerror(errno),
                           ClientAddress(c));
        return ReplyError(c, 404);
    }
    SendInline(c, target);
}

void SaveFile(web::Context& c) {
    auto caller = Authorise(c, "save-file");
    if (!caller) return ReplyError(c, 401);
    auto body = c.ReadBody(kMaxCallbackBody);
    if (!body) {
        core::qvlog::Error("save-file body from client({}): {}", ClientAddress(c),
                           body.error().message);
        return ReplyError(c, 1, 400);
    }
    auto record = ParseOnlineOffice(*body);
    if (!record) {
        core::qvlog::Error("save-file body from client({}): {}", ClientAddress(c), record.error());
        return ReplyError(c, 1, 400);
    }
    core::qvlog::Debug("save-file key({}) status({}) url({}) users({})", record->Key,
                       record->Status, record->Url, fmt::join(record->Users, ","));
    if (record->Status != 2 && record->Status != 6) return ReplyError(c, 0);

    const std::string path = c.request.Query("path");
    std::string target;
    if (caller->grant) {
        if (caller->grant->path != path || !caller->grant->edit) return ReplyError(c, 401);
        target = path;
    } else {
        auto gated = FilePermissionProcess(caller->session.username, path, kOpUpload);
        if (!gated) return ReplyError(c, 401);
        target = gated->Path();
    }

    const std::string officeUrl = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.OfficeUrl; });
    if (auto allowed = CheckFetchUrl(record->Url, officeUrl); !allowed) {
        core::qvlog::Error("save-file({}) refused: {}", target, allowed.error().message);
        return ReplyError(c, 1);
    }
    core::HttpClient client;
    core::HttpRequest request;
    request.url = record->Url;
    request.timeout = kSaveFetchTimeout;
    request.maxBody = kMaxSavedDocument;
    auto reply = client.Do(request);
    std::string failure;
    if (!reply)
        failure = reply.error().message;
    else if (reply->bodyOverLimit)
        failure = fmt::format("the document is larger than {} bytes", kMaxSavedDocument);
    else if (reply->status < 200 || reply->status > 299)
        failure = fmt::format("status {}", reply->status);
    if (!failure.empty()) {
        core::qvlog::Error("save-file({}) fetch {} failed: {}", target, record->Url, failure);
        return ReplyError(c, 1);
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        core::qvlog::Error("save-file path({}) is not a file", target);
        return ReplyError(c, 1);
    }
    if (auto saved = ReplaceFileContent(target, reply->body); !saved) {
        core::qvlog::Error("save-file path({}) write failed: {}", target, saved.error().message);
        return ReplyError(c, 1);
    }
    ReplyError(c, 0);
}

void UpdateFileSetting(web::Context& c) {
    const frame::GateTexts texts{.noLoginCode = web::kCodeNoLogin, .noLogin = web::kMsgNoLoginCn};
    auto session = frame::RequireAdmin(c, texts);
    if (!session) return;
    auto fail = [&](const Status& s) {
        if (!s) web::ReplyFail(c, s.error().message);
        return !s;
    };
    if (c.PostForm("onlineEdit") != "on") {
        if (fail(frame::UpdateIfChanged<core::BasicData>(
                &core::TotalAllData::BasicData, [](core::BasicData& b) { b.OnlineEdit = false; })))
            return;
    } else {
        // Switched on at once, so a refused address below leaves online editing on.
        if (fail(frame::UpdateIfChanged<core::BasicData>(
                &core::TotalAllData::BasicData, [](core::BasicData& b) { b.OnlineEdit = true; })))
            return;
        const std::string officeUrl = c.PostForm("officeUrl");
        if (!officeUrl.empty()) {
            if (fail(CheckRequestUri(officeUrl))) return;
            core::HttpClient client;
            core::HttpRequest probe;
            probe.url = officeUrl;
            probe.timeout = std::chrono::seconds(1);
            probe.maxBody = std::size_t(1) << 20;
            auto reply = client.Do(probe);
            if (!reply) return web::ReplyFail(c, reply.error().message);
        }
        const std::string accessIP = c.PostForm("officeAccessIP");
        if (!accessIP.empty() && !core::IsIPv4(accessIP))
            return web::ReplyFail(c, fmt::format("{} is invalid ipv4", accessIP));
        if (fail(frame::UpdateIfChanged<core::BasicData>(
                &core::TotalAllData::BasicData,
                [&](core::BasicData& b) { b.OfficeUrl = officeUrl; })))
            return;
        if (fail(frame::UpdateIfChanged<core::BasicData>(
                &core::TotalAllData::BasicData,
                [&](core::BasicData& b) { b.OfficeAccessIP = accessIP; })))
            return;
    }
    core::userlog::SendUserLog(1, session->username, "update file setting officeUrl success");
    web::ReplySuccess(c);
}

void UpdateOfficeAttr(web::Context& c) {
    const frame::GateTexts texts{.noLoginCode = web::kCodeNoLogin, .noLogin = web::kMsgNoLoginCn};
    auto session = frame::RequireAdmin(c, texts);
    if (!session) return;
    const std::string write = c.PostForm("officeWrite");
    const std::string read = c.PostForm("officeRead");
    for (auto change :
         {std::function<void(core::BasicData&)>([&](core::BasicData& b) { b.OfficeWrite = write; }),
          std::function<void(core::BasicData&)>(
              [&](core::BasicData& b) { b.OfficeRead = read; })}) {
        auto s = frame::UpdateIfChanged<core::BasicData>(&core::TotalAllData::BasicData, change);
        if (!s) return web::ReplyFail(c, s.error().message);
    }
    core::userlog::SendUserLog(1, session->username, "update Office Attr success");
    web::ReplySuccess(c);
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"ImportFileGet", ImportFileGet},
    {"SaveFile", SaveFile,
     // A caller with neither a grant's token nor a session is answered before its body.
     [](web::Context& c) -> web::Handler {
         if (Authorise(c, "save-file")) return {};
         return [](web::Context& ctx) { ReplyError(ctx, 401); };
     }},
    {"UpdateFileSetting", UpdateFileSetting},
    {"UpdateOfficeAttr", UpdateOfficeAttr},
};
}  // namespace

}  // namespace qvhub::files
