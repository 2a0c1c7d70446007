// The local tunnel client's web handlers (API only): its listing, update and stop, its fixed
// mappings; and its start step.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "relay/data_center.h"
#include "relay/selected_server.h"
#include "tunnel/client.h"
#include "tunnel/client_view.h"
#include "tunnel/admit.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::tunnel {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;
using core::userlog::SendUserLog;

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

RelayChoice CurrentRelay() {
    RelayChoice r;
    r.selected = relay::serverSelected;
    const auto sel = core::Settings().Get(&core::TotalAllData::SelectServer);
    r.name = sel.Name;
    r.ip = sel.IP;
    r.tunnelPort = sel.TunnelServerPort;
    r.token = sel.Token;
    return r;
}

void LocalTunnelClientList(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, false)) return;
    auto& client = LocalClient();
    client.core().CopyStatusToRecord();
    const auto relay = CurrentRelay();
    Json k = Identity(c, s);
    k["connectServerIP"] = client.ConnectServerIP();
    k["data"] = core::ToJson(client.core().LocalRecord());
    k["ipAddr"] = SelectedRelayText(relay);
    k["token"] = relay.token;
    k["flagChooseServer"] = relay.selected;
    web::ReplyJson(c, 0, "success", k);
}

void UpdateLocalTunnelClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    const auto token = c.PostForm("token");
    if (token.empty()) return web::ReplyJson(c, web::kCodeFail, "token is null");
    // The application's form also names the server and the control token; the port stays
    // 9960, which the client always dials.
    const auto a = LocalClient().core().UpdateLocalClient(
        token, c.PostForm("bindUsername"), c.PostForm("officialAddr"), c.PostForm("controlToken"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the next tick connects meanwhile
    Finish(c, s, a, "update local tunnel client success",
           fmt::format("update local tunnel client failed({})", a.message));
}

void StopLocalTunnelClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    const auto a = LocalClient().StopClient();
    Finish(c, s, a, "stop local tunnel client success",
           fmt::format("stop local tunnel client failed({})", a.message));
}

void UpdateLocalTunnelMapping(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    auto form = ParseMappingForm([&](std::string_view key) { return c.PostForm(key); });
    if (!form) {
        if (form.error().portError) core::qvlog::Error("{}", form.error().message);
        return web::ReplyJson(c, web::kCodeFail, form.error().message);
    }
    const auto a = LocalClient().core().UpdateTunnelMapping(form->name, form->mappingPort,
                                                            form->targetIp, form->targetPort,
                                                            form->protocol);
    Finish(c, s, a, fmt::format("update local tunnel mapping({}) success", form->name),
           fmt::format("update local tunnel mapping({}) failed({})", form->name, a.message));
}

void StopLocalTunnelMapping(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    if (c.PostForm("flag") == "on") {
        const auto a = LocalClient().core().StopAllTunnelMappings();
        return Finish(c, s, a, "stop all local tunnel mapping success",
                      fmt::format("stop all local tunnel mapping failed({})", a.message));
    }
    const auto name = c.PostForm("name");
    const auto a = LocalClient().core().StopTunnelMappingService(name);
    Finish(c, s, a, fmt::format("stop local tunnel mapping({}) success", name),
           fmt::format("stop local tunnel mapping({}) failed({})", name, a.message));
}

const web::HandlerRegistrar kClientList("LocalTunnelClientList", LocalTunnelClientList);
const web::HandlerRegistrar kUpdateClient("UpdateLocalTunnelClient", UpdateLocalTunnelClient);
const web::HandlerRegistrar kStopClient("StopLocalTunnelClient", StopLocalTunnelClient);
const web::HandlerRegistrar kUpdateMapping("UpdateLocalTunnelMapping", UpdateLocalTunnelMapping);
const web::HandlerRegistrar kStopMapping("StopLocalTunnelMapping", StopLocalTunnelMapping);
const core::StartStepRegistrar clientStep("localTunnel.InitClient", [](std::stop_token) {
    auto& client = LocalClient();
    // Registers with the data centre first when this installation has no keys yet.
    client.SetBeforeAttempt([] { (void)relay::dataserver::GetServerList("priv", ""); });
    const auto basic = core::Settings().Get(&core::TotalAllData::BasicData);
    client.InitLocalClient(core::Settings().Get(&core::TotalAllData::LocalTunnelClient),
                           static_cast<std::uint16_t>(basic.WebPort),
                           static_cast<std::uint16_t>(basic.HttpsWebPort));
});

}  // namespace
}  // namespace qvhub::tunnel
