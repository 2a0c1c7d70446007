// The local tunnel relay's web handlers (API only): its listing with the control pool, its
// update and stop; and its start step.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "tunnel/server.h"
#include "tunnel/admit.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::tunnel {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;
using core::userlog::SendUserLog;

// The relay's routes also need this installation's service id.
bool AdmitRelay(Context& c, web::SessionAnswer& s, bool post) {
    if (!Admit(c, s, post)) return false;
    if (LocalServer().ServiceID().empty()) {
        web::ReplyJson(c, web::kCodeFail, "获取唯一码失败");
        return false;
    }
    return true;
}

void Finish(Context& c, const web::SessionAnswer& s, const OpAnswer& a, const std::string& success,
            const std::string& failure) {
    SendUserLog(a.code == 0 ? 1 : 2, s.username, "{}", a.code == 0 ? success : failure);
    web::ReplyJson(c, a.code, a.message);
}

Json Identity(Context& c, const web::SessionAnswer& s) {
    return Json{{"isLogin", true},
                {"isAdmin", true},
                {"loginUsername", s.username},
                {"isMobile", web::IsMobile(c.request.Header("User-Agent"))}};
}

void LocalTunnelTemplateList(Context& c) {
    web::SessionAnswer s;
    if (!AdmitRelay(c, s, false)) return;
    const auto record = LocalServer().Record();
    Json k = Identity(c, s);
    k["listenPort"] = record.ListenPort;
    k["switch"] = record.Switch;
    k["status"] = record.Status;
    k["data"] = LocalServer().pool().ToJson();
    web::ReplyJson(c, 0, "success", k);
}

void UpdateLocalTunnelServer(Context& c) {
    web::SessionAnswer s;
    if (!AdmitRelay(c, s, true)) return;
    const auto text = c.PostForm("officialPort");
    if (text.empty()) return web::ReplyJson(c, web::kCodeFail, "officialPort is null");
    std::uint16_t port = 0;
    if (text != "0") {
        const auto checked = core::CheckPortInvaildString(text);
        if (checked.failed) {
            core::qvlog::Error("{}", checked.message);
            return web::ReplyJson(c, web::kCodeFail, checked.message);
        }
        port = static_cast<std::uint16_t>(checked.port);
    }
    const auto a = LocalServer().UpdateServer(port);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the page reloads after it
    Finish(c, s, a, "update local tunnel server success",
           fmt::format("update local tunnel server failed({})", a.message));
}

void StopLocalTunnelServer(Context& c) {
    web::SessionAnswer s;
    if (!AdmitRelay(c, s, true)) return;
    const auto a = LocalServer().StopServer(LocalServer().Record().ListenPort);
    Finish(c, s, a, "stop local tunnel server success",
           fmt::format("stop local tunnel server failed({})", a.message));
}

const web::HandlerRegistrar kServerList("LocalTunnelTemplateList", LocalTunnelTemplateList);
const web::HandlerRegistrar kUpdateServer("UpdateLocalTunnelServer", UpdateLocalTunnelServer);
const web::HandlerRegistrar kStopServer("StopLocalTunnelServer", StopLocalTunnelServer);

const core::StartStepRegistrar serverStep("localTunnel.StartServer",
                                          [](std::stop_token) { LocalServer().StartServer(); });

}  // namespace
}  // namespace qvhub::tunnel
