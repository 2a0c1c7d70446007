// The user pages: add, update, delete, enable and disable accounts, the user list, and
// the super administrator's name and password. Each handler checks the session and the
// caller's rights, calls the account operation and writes one user-log entry.

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

#include "core/settings_store.h"
#include "core/user_log.h"
#include "frame/accounts.h"
#include "frame/login.h"
#include "platform/clock.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::frame {
namespace {

using web::Context;
namespace userlog = core::userlog;

constexpr int kInfo = 1, kRefused = 2;
constexpr std::string_view kSuperDenied = "update super admin permission denied";

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

// Who the caller is, as the rights rules see it.
struct Caller {
    web::SessionAnswer session;
    bool admin = false;
    bool top = false;  // the super administrator or "nologin"
    std::string superName;
    // A target that only a top caller may change.
    bool Protected(std::string_view target) const {
        return target == superName || target == web::kNologinUser;
    }
};

Caller WhoCalls(Context& c) {
    Caller k;
    k.session = web::GetSession(c);
    if (!k.session.signedIn) return k;
    core::Settings().Read([&](const core::TotalAllData& live) {
        k.admin = web::IsAdministrator(live, k.session.username);
        k.superName = live.BasicData.Username;
        return 0;
    });
    k.top = k.session.username == k.superName || k.session.username == web::kNologinUser;
    return k;
}

void Refuse(Context& c, const Caller& k, int code, std::string_view message,
            const std::string& logText) {
    userlog::SendUserLog(kRefused, k.session.username, "{}", logText);
    web::ReplyJson(c, code, message);
}

// The operation's answer, logged with the handler's two formats.
template <class Failed, class Done>
void Answer(Context& c, const Caller& k, const OperResult& r, Failed failed, Done done) {
    if (r.ok())
        userlog::SendUserLog(kInfo, k.session.username, "{}", done());
    else
        userlog::SendUserLog(kRefused, k.session.username, "{}", failed(r.message));
    web::ReplyJson(c, r.code, r.message);
}

UserFields FormFields(Context& c) {
    UserFields f;
    f.username = c.PostForm("username");
    f.password = c.PostForm("password");
    f.isAdmin = c.PostForm("isAdmin") == "yes";
    f.nickname = c.PostForm("nickname");
    f.email = c.PostForm("email");
    f.telephone = c.PostForm("telephone");
    f.remark = c.PostForm("remark");
    return f;
}

// The free texts of a user record are shown on pages and in lists.
std::optional<std::string> FreeTextProblem(const UserFields& f) {
    using Text = std::pair<std::string_view, const std::string*>;
    for (const auto& [key, value] : {Text{"nickname", &f.nickname}, Text{"email", &f.email},
                                     Text{"telephone", &f.telephone}, Text{"remark", &f.remark}})
        if (auto bad = web::StoredTextProblem(key, *value, 256)) return bad;
    return std::nullopt;
}

void AddUserInfo(Context& c) {
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return web::ReplyNoLogin(c);
    const UserFields f = FormFields(c);
    if (!k.admin)
        return Refuse(c, k, web::kCodeNotAdmin, web::kMsgNotAdmin,
                      fmt::format("add user({}) failed, permission denied", f.username));
    if (f.username.empty())
        return Refuse(c, k, 1, "username is null",
                      fmt::format("add user({}) failed({})", f.username, "username is null"));
    if (f.password.empty())
        return Refuse(c, k, 1, "password is null",
                      fmt::format("add user({}) failed({})", f.username, "password is null"));
    if (const auto bad = FreeTextProblem(f))
        return Refuse(c, k, 1, *bad, fmt::format("add user({}) failed({})", f.username, *bad));
    Answer(
        c, k, AddCommonUser(core::Settings(), f, UnixNow()),
        [&](const std::string& m) { return fmt::format("add user({}) failed({})", f.username, m); },
        [&] { return fmt::format("add user({}) success", f.username); });
}

void DeleteUserInfo(Context& c) {
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return web::ReplyNoLogin(c);
    if (!k.admin)
        return Refuse(c, k, web::kCodeNotAdmin, web::kMsgNotAdmin,
                      "delete user failed, permission denied");
    const std::string name = c.request.Query("name");
    if (name.empty()) return Refuse(c, k, 1, "name is null", "delete user failed(name is null)");
    if (k.Protected(name) && !k.top)
        return Refuse(c, k, 1, kSuperDenied,
                      fmt::format("update super admin user({}) failed, permission denied", name));
    Answer(
        c, k, DeleteCommonUser(core::Settings(), name),
        [&](const std::string& m) { return fmt::format("delete user({}) failed({})", name, m); },
        [&] { return fmt::format("delete user({}) success", name); });
}

void UpdateUserInfo(Context& c) {
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return web::ReplyNoLogin(c);
    const UserFields f = FormFields(c);
    if (f.username.empty())
        return Refuse(c, k, 1, "username is null", "update user failed(username is null)");
    if (const auto bad = FreeTextProblem(f))
        return Refuse(c, k, 1, *bad, fmt::format("update user({}) failed({})", f.username, *bad));
    if (!k.admin && f.username != k.session.username)
        return Refuse(c, k, 1, web::kMsgNotAdmin,
                      fmt::format("update user({}) failed, permission denied", f.username));
    const bool protectedName = k.Protected(f.username);
    if (protectedName && !k.top)
        return Refuse(
            c, k, 1, kSuperDenied,
            fmt::format("update super admin user({}) failed, permission denied", f.username));
    // A user editing its own record cannot change its role.
    const bool keepAdminFlag = protectedName || !k.admin;
    Answer(
        c, k, UpdateCommonUser(core::Settings(), f, keepAdminFlag),
        [&](const std::string& m) {
            return fmt::format("update user({}) failed({})", f.username, m);
        },
        [&] { return fmt::format("update user({}) success", f.username); });
}

template <bool enable>
void SwitchUserInfo(Context& c) {
    constexpr std::string_view verb = enable ? "enable" : "disable";
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return web::ReplyNoLogin(c);
    const std::string name = c.PostForm("username");
    if (name.empty())
        return Refuse(c, k, 1, "username is null", "update user failed(username is null)");
    if (!k.admin && name != k.session.username)
        return Refuse(c, k, 1, "permission denied",
                      fmt::format("update user({}) failed, permission denied", name));
    if (k.Protected(name)) {
        if (k.top)
            return Refuse(c, k, 1, fmt::format("unsupport super admin {}", verb),
                          fmt::format("unsupport admin user({}) {}", name, verb));
        return Refuse(c, k, 1, kSuperDenied,
                      fmt::format("update super admin user({}) failed, permission denied", name));
    }
    const OperResult r = enable ? EnableCommonUser(core::Settings(), name)
                                : DisableCommonUser(core::Settings(), name);
    Answer(
        c, k, r,
        [&](const std::string& m) { return fmt::format("{} user({}) failed({})", verb, name, m); },
        [&] { return fmt::format("{} user({}) success", verb, name); });
}

std::string LocalMinute(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

nlohmann::ordered_json Row(const core::UserInfo& u, bool current) {
    const char* role = u.IsSuperAdmin && u.IsAdmin ? "超级管理员"
                       : u.IsAdmin                 ? "管理员"
                                                   : "普通用户";
    return {{"Username", u.Username},
            {"Role", role},
            {"Nickname", u.Nickname},
            {"Email", u.Email},
            {"Telephone", u.Telephone},
            {"CreateTime", LocalMinute(u.CreateTime)},
            {"LoginTime", LocalMinute(u.LoginTime)},
            {"Remark", u.Remark},
            {"WebdavSwitch", u.WebdavSwitch},
            {"LocalFileSwitch", u.LocalFileSwitch},
            {"IsCurrent", current},
            {"IsSuperAdmin", u.IsSuperAdmin},
            {"IsAdmin", u.IsAdmin},
            {"RoleStatus", u.RoleStatus == "off" ? "停用" : "激活"}};
}

void UserList(Context& c) {
    const bool json = c.request.Param("t") == "/api";
    Caller k = WhoCalls(c);
    if (!k.session.signedIn) {
        if (json) return web::ReplyNoLogin(c);
        LoginPost(c);  // the sign-in link of the query, when there is one
        k = WhoCalls(c);
        if (!k.session.signedIn) return LoginGet(c);
    }
    const std::string& me = k.session.username;
    const auto rows = core::Settings().Read([&](const core::TotalAllData& live) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& u : live.UserInfo) {
            if (!k.admin && u.Username != me) continue;
            if (k.admin && !k.top && u.IsSuperAdmin) continue;
            const bool current = u.Username == me;
            if (current)
                out.insert(out.begin(), Row(u, true));
            else
                out.push_back(Row(u, false));
        }
        return out;
    });
    nlohmann::ordered_json keys;
    keys["isLogin"] = true;
    keys["loginUsername"] = me;
    keys["isAdmin"] = k.admin;
    keys["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    keys["user"] = rows;
    keys["count"] = rows.size();
    if (json) return web::ReplySuccess(c, keys);
    auto page = web::CommonPageKeys(c, k.session, "userFlag");
    for (auto it = keys.begin(); it != keys.end(); ++it)
        page[it.key()] = it.value();
    page["errCode"] = web::kCodeSuccess;
    page["errMsg"] = web::kMsgSuccess;
    c.Html(200, "user.html", page);
}

void GetUser(Context& c) {
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return LoginGet(c);
    if (!k.admin) return web::ReplyNotAdmin(c);
    web::ReplySuccess(c, {{"username", k.superName}});
}

void UpdateSuperAdminUserHandler(Context& c) {
    const Caller k = WhoCalls(c);
    if (!k.session.signedIn) return web::ReplyNoLogin(c);
    if (!k.admin)
        return Refuse(c, k, web::kCodeNotAdmin, web::kMsgNotAdmin,
                      "update super user failed, permission denied");
    const std::string name = c.PostForm("username");
    if (name.empty())
        return Refuse(c, k, 1, "username is null", "update super user failed(username is null)");
    // Only the super administrator itself may rename it or set its password.
    if (!k.top)
        return Refuse(
            c, k, 1, kSuperDenied,
            fmt::format("update super admin user({}) failed, permission denied", k.superName));
    Answer(
        c, k, UpdateSuperAdminUser(core::Settings(), name, c.PostForm("password")),
        [&](const std::string& m) {
            return fmt::format("update super user({}) failed({})", name, m);
        },
        [&] { return fmt::format("update super user({}) success", name); });
}

const web::HandlerRegistrar addUserInfo("AddUserInfo", AddUserInfo);
const web::HandlerRegistrar deleteUserInfo("DeleteUserInfo", DeleteUserInfo);
const web::HandlerRegistrar updateUserInfo("UpdateUserInfo", UpdateUserInfo);
const web::HandlerRegistrar enableUserInfo("EnableUserInfo", SwitchUserInfo<true>);
const web::HandlerRegistrar disableUserInfo("DisableUserInfo", SwitchUserInfo<false>);
const web::HandlerRegistrar userList("UserList", UserList);
const web::HandlerRegistrar getUser("GetUser", GetUser);
const web::HandlerRegistrar updateSuperAdminUser("UpdateSuperAdminUser",
                                                 UpdateSuperAdminUserHandler);

}  // namespace
}  // namespace qvhub::frame
