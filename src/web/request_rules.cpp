#include "web/request_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/log.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "web/cross_site.h"
#include "web/frame.h"
#include "web/handlers.h"

namespace qvhub::web {

std::atomic<bool> newVersionAvailable{false};

namespace {

std::mutex latestVersionMutex;
std::string latestVersion;  // guarded by latestVersionMutex

}  // namespace

std::string LatestVersion() {
    std::lock_guard lock(latestVersionMutex);
    return latestVersion;
}

void SetLatestVersion(std::string version) {
    std::lock_guard lock(latestVersionMutex);
    latestVersion = std::move(version);
}

bool IsLocalPeer(std::string_view address) {
    const auto a = platform::NormalisePeer(address);
    return a == "127.0.0.1" || a == "::1";
}

// --- sessions -----------------------------------------------------------------------

namespace {

const core::UserInfo* FindUser(const core::TotalAllData& live, std::string_view name) {
    const auto& users = live.UserInfo;
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const core::UserInfo& u) { return u.Username == name; });
    return it == users.end() ? nullptr : &*it;
}

}  // namespace

SessionAnswer ResolveSession(const core::TotalAllData& live,
                             const std::optional<std::string>& sessionValue, bool localPeer) {
    if (sessionValue && !sessionValue->empty()) {
        const auto* user = FindUser(live, *sessionValue);
        if (user && user->RoleStatus != "off") return {true, *sessionValue, user->LocalFilePath};
    }
    if (localPeer && live.BasicData.LoAuthLogin) return {true, std::string(kNologinUser), "/"};
    return {};
}

bool IsAdministrator(const core::TotalAllData& live, std::string_view username) {
    if (username == live.BasicData.Username || username == kNologinUser) return true;
    const auto* user = FindUser(live, username);
    return user && user->IsAdmin;
}

bool IsAdministrator(std::string_view username) {
    return core::Settings().Read(
        [&](const core::TotalAllData& live) { return IsAdministrator(live, username); });
}

SessionAnswer GetSession(Context& c) {
    // Another site's form or link carries the browser's cookie but acts for nobody.
    if (MarkedCrossSite(c)) return {};
    const auto value = c.CookieSession().Get(SessionUserKey());
    const bool local =
        IsLocalPeer(c.request.remoteAddr) && LoopbackHost(c.request.Host()) &&
        !OwnConnectionRegistry().Contains(c.request.remoteAddr, c.request.remotePort);
    return core::Settings().Read(
        [&](const core::TotalAllData& live) { return ResolveSession(live, value, local); });
}

void SetSession(Context& c, std::string_view username, std::string_view /*root*/) {
    auto& s = c.CookieSession();
    s.Set(SessionUserKey(), std::string(username));
    core::qvlog::Debug("set session {}, {}", SessionUserKey(), username);
    s.Save();
}

void DelSession(Context& c) {
    auto& s = c.CookieSession();
    const auto name = s.Get(SessionUserKey()).value_or("");
    s.Delete(SessionUserKey());
    s.Save();
    core::qvlog::Info("{} logout", name);
}

// --- replies ------------------------------------------------------------------------

std::optional<std::string> StoredTextProblem(std::string_view key, std::string_view value,
                                             std::size_t max) {
    if (value.size() > max) return fmt::format("{} is too long (at most {} bytes)", key, max);
    for (const char ch : value)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return fmt::format("{} has control characters", key);
    return std::nullopt;
}

bool WantsJson(const Context& c) {
    return c.request.Param("t") == "/api";
}

void ReplyJson(Context& c, int code, std::string_view message,
               const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json j;
    j["errCode"] = code;
    j["errMsg"] = message;
    if (extra.is_object())
        for (const auto& [k, v] : extra.items())
            if (k != "errCode" && k != "errMsg") j[k] = v;
    c.Json(200, j);
}

void ReplySuccess(Context& c, const nlohmann::ordered_json& extra) {
    ReplyJson(c, kCodeSuccess, kMsgSuccess, extra);
}

void ReplyFail(Context& c, std::string_view message) {
    ReplyJson(c, kCodeFail, message);
}

void ReplyNoLogin(Context& c) {
    ReplyJson(c, kCodeNoLogin, kMsgNoLogin);
}

void ReplyNotAdmin(Context& c) {
    ReplyJson(c, kCodeNotAdmin, kMsgNotAdmin);
}

bool IsMobile(std::string_view userAgent) {
    static constexpr std::array<std::string_view, 7> kMarkers = {
        "Mobile", "Android", "Silk/", "Kindle", "BlackBerry", "Opera Mini", "Opera Mobi"};
    return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view m) {
        return userAgent.find(m) != std::string_view::npos;
    });
}

nlohmann::ordered_json CommonPageKeys(const Context& c, const SessionAnswer& session,
                                      std::string_view menuFlag) {
    nlohmann::ordered_json j;
    core::Json p2p, unload, background;
    bool admin = false;
    std::size_t p2pCount = 0;
    core::Settings().Read([&](const core::TotalAllData& live) {
        admin = session.signedIn && IsAdministrator(live, session.username);
        p2pCount = live.P2PClient.size();
        p2p = core::ToJson(live.P2PClient);
        unload = core::ToJson(live.ModuleUnload);
        background = core::ToJson(live.BasicData.Background);
        return 0;
    });
    j["isLogin"] = session.signedIn;
    j["isAdmin"] = admin;
    j["isMobile"] = IsMobile(c.request.Header("User-Agent"));
    j["loginUsername"] = session.username;
    j["flagVersion"] = newVersionAvailable.load();
    j["P2PClientCount"] = p2pCount;
    j["P2PMappings"] = std::move(p2p);
    j["moduleUnload"] = std::move(unload);
    j["background"] = std::move(background);
    j["errCode"] = kCodeSuccess;
    j["errMsg"] = kMsgSuccess;
    if (!menuFlag.empty()) j[std::string(menuFlag)] = true;
    return j;
}

void RenderLoginPage(Context& c) {
    if (auto h = GlobalHandlers().Find("LoginGet")) {
        (*h)(c);
        return;
    }
    auto keys = CommonPageKeys(c, SessionAnswer{}, "loginFlag");
    keys["title"] = "login";
    keys["username"] = "";
    c.Html(200, "login.html", keys);
}

std::atomic<bool> brServerRunning{false};

SharedTable<std::string>& ShareIDList() {
    static SharedTable<std::string> table;
    return table;
}

SharedTable<std::shared_ptr<WebdavClient>>& WebdavClients() {
    static SharedTable<std::shared_ptr<WebdavClient>> table;
    return table;
}

}  // namespace qvhub::web
