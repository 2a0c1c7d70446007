// The WebDAV settings handlers: listeners, per-user grants and the "/qvdav" switch.

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/ports.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "frame/accounts.h"
#include "frame/admin_gate.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "webdav/listeners.h"
#include "core/json_text.h"

namespace qvhub::webdav {

using core::userlog::SendUserLog;

namespace {

void ReplyStatus(web::Context& c, const Status& s) {
    if (s) return web::ReplySuccess(c);
    web::ReplyJson(c, 1, s.error().message);
}

Status SetDav(const std::function<void(core::DavData&)>& change) {
    return frame::UpdateIfChanged<core::DavData>(&core::TotalAllData::DavData, change);
}

void UpdateUserWebdav(web::Context& c) {
    auto s = frame::RequireAdmin(c, {.notAdminCode = 1});
    if (!s) return;
    const auto name = c.PostForm("username");
    if (name.empty()) {
        SendUserLog(2, s->username, "update webdav user failed, name is null");
        return web::ReplyJson(c, 1, "name is null");
    }
    const auto text = c.PostForm("dirAttr");
    if (text.empty()) {
        SendUserLog(2, s->username, "update webdav user({}) failed, dirAttr is null", name);
        return web::ReplyJson(c, 1, "dirAttr is null");
    }
    std::vector<core::DirAttrItem> rows;
    auto json = core::ParseJson(text);
    bool ok = json.is_array();
    if (ok) {
        for (const auto& item : json) {
            if (!item.is_object()) {
                ok = false;
                break;
            }
            auto str = [&](const char* key) {
                auto it = item.find(key);
                return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            rows.push_back({str("dirContent"), str("readOnlyStr"), str("noDeleteStr")});
        }
    }
    if (!ok) {
        SendUserLog(2, s->username, "update webdav user({}) failed, parse json({}) failed", name, text);
        return web::ReplyJson(c, 1, "parse json failed");
    }
    auto r = frame::UpdateWebdavUser(core::Settings(), name, rows);
    if (r.ok())
        SendUserLog(1, s->username, "update webdav user({}) success", name);
    else
        SendUserLog(2, s->username, "update webdav user({}) failed({})", name, r.message);
    web::ReplyJson(c, r.code, r.message);
}

void StopUserWebdav(web::Context& c) {
    auto s = frame::RequireAdmin(c);
    if (!s) return;
    const auto name = c.PostForm("username");
    if (name.empty()) {
        SendUserLog(2, s->username, "stop webdav user failed, name is null");
        return web::ReplyJson(c, 1, "name is null");
    }
    auto r = frame::StopWebdavUser(core::Settings(), name);
    if (r.ok())
        SendUserLog(1, s->username, "stop webdav user({}) success", name);
    else
        SendUserLog(2, s->username, "stop webdav user({}) failed({})", name, r.message);
    web::ReplyJson(c, r.code, r.message);
}

void SetQvdav(web::Context& c, bool on) {
    auto s = frame::RequireAdmin(c);
    if (!s) return;
    auto saved = frame::UpdateIfChanged<core::BasicData>(
        &core::TotalAllData::BasicData, [&](core::BasicData& b) { b.WebdavSwitch = on; });
    if (saved) SendUserLog(1, s->username, "{} local file success", on ? "start" : "stop");
    ReplyStatus(c, saved);
}

void StartQVdavService(web::Context& c) { SetQvdav(c, true); }
void StopQVdavService(web::Context& c) { SetQvdav(c, false); }

void StartWebdavHandler(web::Context& c) {
    auto s = frame::RequireAdmin(c);
    if (!s) return;
    const auto mode = c.PostForm("mode");
    if (mode != "http" && mode != "https") return web::ReplyJson(c, 1, "mode is unknown, " + mode);
    const bool https = mode == "https";
    if (https) {
        auto ck = core::GetCertKeyPath();
        if (!ck.status) return web::ReplyJson(c, 1, ck.status.error().message);
    }
    if (https ? DavHttpsRunning() : DavHttpRunning()) {
        if (auto saved = SetDav([&](core::DavData& d) { (https ? d.Flag : d.Flag2) = true; }); !saved)
            return ReplyStatus(c, saved);
        StopWebdav(mode);
    }
    const auto portText = c.PostForm("port");
    if (portText.empty()) return web::ReplyJson(c, 1, "port is null");
    auto checked = core::CheckPortInvaildString(portText);
    if (checked.failed) return web::ReplyJson(c, 1, checked.message);
    if (core::PortUse(checked.port)) {
        SendUserLog(2, s->username, "start webdav failed, port({}) already in use", portText);
        return web::ReplyJson(c, 1, "port already in use, " + portText);
    }
    if (!StartWebdavService(checked.port, mode)) {
        SendUserLog(2, s->username, "start webdav({}, {}) failed", checked.port, mode);
        return web::ReplyJson(c, 1, "failed");
    }
    auto saved = SetDav([&](core::DavData& d) {
        (https ? d.Port : d.Port2) = checked.port;
        (https ? d.Flag : d.Flag2) = true;
    });
    if (!saved) return ReplyStatus(c, saved);
    SendUserLog(1, s->username, "start webdav({}, {}) success", checked.port, mode);
    web::ReplySuccess(c);
}

void StopWebdavHandler(web::Context& c) {
    auto s = frame::RequireAdmin(c);
    if (!s) return;
    const auto mode = c.PostForm("mode");
    if (mode != "http" && mode != "https") return web::ReplyJson(c, 1, "mode is unknown, " + mode);
    const bool https = mode == "https";
    const bool running = https ? DavHttpsRunning() : DavHttpRunning();
    if (running) StopWebdav(mode);
    auto saved = SetDav([&](core::DavData& d) { (https ? d.Flag : d.Flag2) = false; });
    if (!saved) return ReplyStatus(c, saved);
    if (!running) {
        SendUserLog(2, s->username, "stop webdav, {} service already stop", mode);
        return web::ReplyJson(c, 1, mode + " service already stop");
    }
    SendUserLog(1, s->username, "stop {} webdav success", mode);
    web::ReplySuccess(c);
}


// The sign-in page, or the user list for a signed-in user who is no administrator.
void ToLoginOrUserList(web::Context& c, bool signedIn) {
    if (!signedIn) return web::RenderLoginPage(c);
    if (auto h = web::GlobalHandlers().Find("UserList")) return (*h)(c);
    web::ReplyNotAdmin(c);
}

// The page keys of the WebDAV settings; nothing (the refusal written) for a non-administrator.
std::optional<nlohmann::ordered_json> GetWebdavData(web::Context& c, const web::SessionAnswer& s) {
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return std::nullopt;
    }
    auto keys = web::CommonPageKeys(c, s, "webdavSetting");
    core::DavData dav;
    auto users = nlohmann::ordered_json::array();
    core::Settings().Read([&](const core::TotalAllData& live) {
        dav = live.DavData;
        for (core::UserInfo u : live.UserInfo) {
            u.Status = true;
            u.Ssize = "NA";
            // The page never needs the digest or the sync token.
            u.Password.clear();
            u.SyncFileToken.clear();
            users.push_back(core::ToJson(u));
        }
        return 0;
    });
    keys["isAdmin"] = true;
    keys["isHttps"] = dav.Protocol != "http";
    keys["user"] = std::move(users);
    keys["port"] = dav.Port;
    keys["flag"] = dav.Flag;
    keys["status"] = DavHttpsRunning();
    keys["port2"] = dav.Port2;
    keys["flag2"] = dav.Flag2;
    keys["status2"] = DavHttpRunning();
    keys["webProtocol"] = dav.WebProtocol;
    keys["errCode"] = web::kCodeSuccess;
    keys["errMsg"] = web::kMsgSuccess;
    return keys;
}

void GetWebdav(web::Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn || !web::IsAdministrator(s.username)) return ToLoginOrUserList(c, s.signedIn);
    auto keys = GetWebdavData(c, s);
    if (!keys) return;
    c.reply.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c.reply.SetHeader("Pragma", "no-cache");
    c.reply.SetHeader("Expires", "0");
    SendUserLog(0, s.username, "get webdav list");
    c.Html(200, "webdav.html", *keys);
}

void GetWebdavInfo(web::Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) return web::RenderLoginPage(c);
    auto keys = GetWebdavData(c, s);
    if (!keys) return;
    c.Json(200, *keys);
}

void UpdateWebdavWeb(web::Context& c) {
    auto s = frame::RequireAdmin(c);
    if (!s) return;
    const auto protocol = c.PostForm("protocol");
    if (protocol != "https" && protocol != "http") {
        SendUserLog(2, s->username, "start webdav failed, protocol({}) is error", protocol);
        return web::ReplyJson(c, 1, "protocol(" + protocol + ") is error");
    }
    if (protocol == "http") {
        if (auto saved = SetDav([](core::DavData& d) { d.WebProtocol = false; }); !saved)
            return ReplyStatus(c, saved);
    } else {
        // Kept in memory only: it is stored with the next save of the section.
        core::Settings().Mutate([](core::TotalAllData& live) { live.DavData.WebProtocol = true; });
    }
    // The WebDAV browser makes this user's client anew against the chosen listener.
    web::WebdavClients().Erase(s->username);
    web::ReplySuccess(c);
}

}  // namespace

namespace {
const web::HandlerRegistrar registrars[] = {
    {"UpdateUserWebdav", UpdateUserWebdav},   {"StopUserWebdav", StopUserWebdav},
    {"StartQVdavService", StartQVdavService}, {"StopQVdavService", StopQVdavService},
    {"StartWebdav", StartWebdavHandler},      {"StopWebdav", StopWebdavHandler},
    {"GetWebdav", GetWebdav},                 {"GetWebdavInfo", GetWebdavInfo},
    {"UpdateWebdavWeb", UpdateWebdavWeb},
};

}  // namespace

}  // namespace qvhub::webdav
