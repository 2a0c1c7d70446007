// The administrator's control of the web file manager: the pages that list every user's
// granted directories, the handlers that set or withdraw one user's grants (WebDAV and
// local files together, or local files alone), and the global file switch.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/webdav_seam.h"
#include "frame/accounts.h"
#include "frame/admin_gate.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

using Json = nlohmann::ordered_json;

void Log(int level, std::string_view user, std::string text) {
    core::userlog::SendUserLog(level, user, "{}", text);
}

void NoCache(web::Context& c) {
    c.reply.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c.reply.SetHeader("Pragma", "no-cache");
    c.reply.SetHeader("Expires", "0");
}

// A user row for the answer: no password digest, no sync token, the usage text replaced.
Json UserRow(core::UserInfo u, std::string usage, bool forceStatus) {
    u.Password.clear();
    u.SyncFileToken.clear();
    u.Ssize = std::move(usage);
    if (forceStatus) u.Status = true;
    return core::ToJson(u);
}

// GetFileMgmtData: the keys of "file-mgmt" and "list-fileMgmtUser"; empty after the
// refusal was answered.
std::optional<Json> FileMgmtData(web::Context& c, const web::SessionAnswer& session, bool json) {
    if (!web::IsAdministrator(session.username)) {
        web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
        return std::nullopt;
    }
    Json users = Json::array();
    core::BasicData basic;
    core::DavData dav;
    core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo) {
            if (u.RoleStatus == "off") continue;
            users.push_back(
                UserRow(u, u.WebdavPath == u.LocalFilePath ? "一致" : "不一致", false));
        }
        basic = live.BasicData;
        dav = live.DavData;
        return 0;
    });
    const auto running = DavListenersRunning();
    Json k;
    k["isLogin"] = session.signedIn;
    k["loginUsername"] = session.username;
    k["isAdmin"] = true;
    k["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    k["isHttps"] = dav.Protocol != "http";
    k["path"] = c.request.Query("path");
    k["user"] = std::move(users);
    k["fileSwitch"] = basic.FileSwitch;
    k["webdavSwitch"] = basic.WebdavSwitch;
    k["port"] = dav.Port;
    k["flag"] = dav.Flag;
    k["status"] = running.https;
    k["port2"] = dav.Port2;
    k["flag2"] = dav.Flag2;
    k["status2"] = running.http;
    k["webProtocol"] = dav.WebProtocol;
    k["localFileFlag"] = true;
    k["flagVersion"] = web::newVersionAvailable.load();
    k["gDefaultLocalDir"] = "/";
    if (!json) {
        const auto common = web::CommonPageKeys(c, session);
        for (const char* key : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
            k[key] = common[key];
    }
    k["errCode"] = web::kCodeSuccess;
    k["errMsg"] = web::kMsgSuccess;
    return k;
}

void GetFileMgmt(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::RenderLoginPage(c);
    if (!web::IsAdministrator(session.username)) {
        if (auto h = web::GlobalHandlers().Find("UserList")) return (*h)(c);
    }
    auto keys = FileMgmtData(c, session, false);
    if (!keys) return;
    NoCache(c);
    c.Html(200, "fileMgmt.html", *keys);
}

void ListFileMgmtInfo(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    if (auto keys = FileMgmtData(c, session, true)) c.Json(200, *keys);
}

void GetLocalFile(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::RenderLoginPage(c);
    if (!web::IsAdministrator(session.username))
        return web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
    Json users = Json::array();
    core::BasicData basic;
    core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo) users.push_back(UserRow(u, "NA", true));
        basic = live.BasicData;
        return 0;
    });
    const auto common = web::CommonPageKeys(c, session);
    Json k;
    k["isLogin"] = true;
    k["loginUsername"] = session.username;
    k["isAdmin"] = true;
    k["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    k["path"] = c.request.Query("path");
    k["user"] = std::move(users);
    k["fileSwitch"] = basic.FileSwitch;
    k["shareLinkUrl"] = basic.ShareLinkUrl;
    k["localFileFlag"] = true;
    for (const char* key :
         {"flagVersion", "P2PClientCount", "P2PMappings", "moduleUnload", "background"})
        k[key] = common[key];
    k["errCode"] = web::kCodeSuccess;
    k["errMsg"] = web::kMsgSuccess;
    c.Html(200, "localFile.html", k);
}

// The "dirAttr" rows; empty when the text is not a JSON array of rows.
std::optional<std::vector<core::DirAttrItem>> ParseDirAttr(std::string_view text) {
    core::List<core::DirAttrItem> rows;
    core::DecodeReport report;
    if (!core::DecodeText(text, rows, report, nullptr) || !report.ok()) return std::nullopt;
    return std::vector<core::DirAttrItem>(rows.begin(), rows.end());
}

// The refusals of the two update handlers, in their order; the rows when none applies.
struct UpdateTexts {
    int notAdminCode;
    std::string_view subject;      // "webdav user" or "user local file"
    std::string_view nameNull;     // errMsg when the name is empty
    std::string_view namedPrefix;  // "update webdav user" or "update local user"
};

std::optional<std::pair<std::string, std::vector<core::DirAttrItem>>> UpdateRequest(
    web::Context& c, const std::string& user, const UpdateTexts& t) {
    if (!web::IsAdministrator(user)) {
        Log(2, user, fmt::format("update {} failed, permission denied", t.subject));
        web::ReplyJson(c, t.notAdminCode, web::kMsgNotAdmin);
        return std::nullopt;
    }
    const auto name = c.PostForm("username");
    if (name.empty()) {
        Log(2, user, fmt::format("update {} failed, {}", t.subject, t.nameNull));
        web::ReplyJson(c, web::kCodeFail, t.nameNull);
        return std::nullopt;
    }
    const auto text = c.PostForm("dirAttr");
    if (text.empty()) {
        Log(2, user, fmt::format("{}({}) failed, dirAttr is null", t.namedPrefix, name));
        web::ReplyJson(c, web::kCodeFail, "dirAttr is null");
        return std::nullopt;
    }
    auto rows = ParseDirAttr(text);
    if (!rows) {
        Log(2, user,
            fmt::format("{}({}) failed, parse json({}) failed", t.namedPrefix, name, text));
        web::ReplyJson(c, web::kCodeFail, "parse json failed");
        return std::nullopt;
    }
    return std::pair{name, std::move(*rows)};
}

void LocalOutcome(web::Context& c, std::string_view user, std::string_view name,
                  const frame::OperResult& r, std::string_view verb) {
    if (r.ok())
        Log(1, user, fmt::format("{} user({}) local file success", verb, name));
    else
        Log(2, user, fmt::format("{} user({}) local file failed({})", verb, name, r.message));
    web::ReplyJson(c, r.code, r.message);
}

void UpdateUserFileMgmt(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
    const auto& user = session.username;
    auto req = UpdateRequest(c, user,
                             {web::kCodeFail, "webdav user", "name is null", "update webdav user"});
    if (!req) return;
    const auto& [name, rows] = *req;
    const auto dav = frame::UpdateWebdavUser(core::Settings(), name, rows);
    if (!dav.ok()) {
        Log(2, user, fmt::format("update webdav user({}) failed({})", name, dav.message));
        return web::ReplyJson(c, dav.code, dav.message);
    }
    Log(1, user, fmt::format("update webdav user({}) success", name));
    LocalOutcome(c, user, name, frame::UpdateLocalUser(core::Settings(), name, rows), "update");
}

void UpdateUserLocalFile(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::RenderLoginPage(c);
    const auto& user = session.username;
    auto req = UpdateRequest(c, user,
                             {web::kCodeNotAdmin, "user local file", "localUserName is null",
                              "update local user"});
    if (!req) return;
    const auto& [name, rows] = *req;
    LocalOutcome(c, user, name, frame::UpdateLocalUser(core::Settings(), name, rows), "update");
}

void StopUserFileMgmt(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
    const auto& user = session.username;
    if (!web::IsAdministrator(user)) {
        Log(2, user, "stop webdav user failed, permission denied");
        return web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
    }
    const auto name = c.PostForm("username");
    if (name.empty()) {
        Log(2, user, "stop webdav user failed, name is null");
        return web::ReplyJson(c, web::kCodeFail, "name is null");
    }
    const auto dav = frame::StopWebdavUser(core::Settings(), name);
    if (!dav.ok()) {
        Log(2, user, fmt::format("stop webdav user({}) failed({})", name, dav.message));
        return web::ReplyJson(c, dav.code, dav.message);
    }
    Log(1, user, fmt::format("stop webdav user({}) success", name));
    LocalOutcome(c, user, name, frame::StopLocalUser(core::Settings(), name), "stop");
}

void StopUserLocalFile(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::RenderLoginPage(c);
    const auto& user = session.username;
    if (!web::IsAdministrator(user)) {
        Log(2, user, "stop user local file failed, permission denied");
        return web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
    }
    const auto name = c.PostForm("username");
    if (name.empty()) return web::ReplyJson(c, web::kCodeFail, "localUserName is null");
    LocalOutcome(c, user, name, frame::StopLocalUser(core::Settings(), name), "stop");
}

// The four switch routes all set FileSwitch; only their texts differ.
void SetFileSwitch(web::Context& c, bool on, std::string_view noLogin, std::string_view entry) {
    const auto session = frame::RequireAdmin(c, {.noLogin = noLogin});
    if (!session) return;
    auto s = frame::UpdateIfChanged<core::BasicData>(
        &core::TotalAllData::BasicData, [on](core::BasicData& b) { b.FileSwitch = on; });
    if (!s) return web::ReplyJson(c, web::kCodeFail, s.error().message);
    Log(1, session->username, std::string(entry));
    web::ReplySuccess(c);
}

void StartFileService(web::Context& c) {
    SetFileSwitch(c, true, web::kMsgNoLoginCn, "start file service success");
}
void StopFileService(web::Context& c) {
    SetFileSwitch(c, false, web::kMsgNoLoginCn, "stop file service success");
}
void StartLocalFileService(web::Context& c) {
    SetFileSwitch(c, true, web::kMsgNoLogin, "start local file success");
}
void StopLocalFileService(web::Context& c) {
    SetFileSwitch(c, false, web::kMsgNoLogin, "stop local file success");
}

const web::HandlerRegistrar kRegistrars[] = {
    {"GetFileMgmt", GetFileMgmt},
    {"ListFileMgmtInfo", ListFileMgmtInfo},
    {"GetLocalFile", GetLocalFile},
    {"UpdateUserFileMgmt", UpdateUserFileMgmt},
    {"StopUserFileMgmt", StopUserFileMgmt},
    {"UpdateUserLocalFile", UpdateUserLocalFile},
    {"StopUserLocalFile", StopUserLocalFile},
    {"StartFileService", StartFileService},
    {"StopFileService", StopFileService},
    {"StartLocalFileService", StartLocalFileService},
    {"StopLocalFileService", StopLocalFileService},
};

}  // namespace
}  // namespace qvhub::files
