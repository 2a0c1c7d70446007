// The tunnel client's web handlers: the page and its listing, the client's switch and the
// mapping operations; and its start step.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "relay/selected_server.h"
#include "tunnel/client.h"
#include "tunnel/client_view.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"

namespace qvhub::tunnel {

namespace {

using web::Context;
using Json = nlohmann::ordered_json;
using core::userlog::SendUserLog;

bool Admit(Context& c, web::SessionAnswer& s) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
        return false;
    }
    return true;
}

RelayChoice CurrentRelay() {
    RelayChoice r;
    r.selected = relay::serverSelected;
    const auto s = core::Settings().Get(&core::TotalAllData::SelectServer);
    r.name = s.Name;
    r.ip = s.IP;
    r.tunnelPort = s.TunnelServerPort;
    r.token = s.Token;
    return r;
}

void TunnelClientPage(Context& c) {
    const bool json = web::WantsJson(c);
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (json) return web::ReplyNoLogin(c);
        return web::RenderLoginPage(c);
    }
    if (!web::IsAdministrator(s.username)) {
        if (!json)
            if (auto userList = web::GlobalHandlers().Find("UserList")) return (*userList)(c);
        return web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
    }
    const auto relay = CurrentRelay();
    const auto view = Client().core().View();
    Json k{{"isLogin", true},
           {"isAdmin", true},
           {"loginUsername", s.username},
           {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
           {"data", core::ToJson(Client().core().Record())},
           {"clientTunnel", ClientTunnelTexts(Client().core().Record().Token, view)},
           {"ipAddr", SelectedRelayText(relay)},
           {"token", relay.token},
           {"flagChooseServer", relay.selected}};
    if (json) return web::ReplyJson(c, 0, "success", k);
    Json page = web::CommonPageKeys(c, s, "tunnelClientFlag");
    for (auto& [key, value] : k.items()) page[key] = value;
    page["tunnelClientFlag"] = true;
    // The page reads its rows by their field names and the protocol as a word.
    Json rows = Json::array();
    for (const auto& m : Client().core().Record().TunnelMappingPort)
        rows.push_back(Json{{"Name", m.Name},
                            {"Protocol", std::string(m.Protocol == 1 ? "udp" : "tcp")},
                            {"TargetIP", m.TargetIP},
                            {"TargetPort", m.TargetPort},
                            {"MappingPort", m.MappingPort},
                            {"RealPort", m.RealPort},
                            {"Status", m.Status},
                            {"Switch", m.Switch}});
    page["data"] = Json{{"TunnelMappingPort", std::move(rows)}};
    page["pageData"] = web::PageDataIsland({{"flagChooseServer", relay.selected}});
    page["errCode"] = 0;
    page["errMsg"] = "success";
    c.Html(200, "tunnelClient.html", page);
}

void Finish(Context& c, const web::SessionAnswer& s, const OpAnswer& a, const std::string& success,
            const std::string& failure) {
    SendUserLog(a.code == 0 ? 1 : 2, s.username, "{}", a.code == 0 ? success : failure);
    web::ReplyJson(c, a.code, a.message);
}

template <class Op>
void MappingFormHandler(Context& c, const char* verb, Op op) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    auto form = ParseMappingForm([&](std::string_view key) { return c.PostForm(key); });
    if (!form) {
        if (form.error().portError) core::qvlog::Error("{}", form.error().message);
        return web::ReplyJson(c, web::kCodeFail, form.error().message);
    }
    const auto a = op(*form);
    Finish(c, s, a, fmt::format("{} tunnel mapping({}) success", verb, form->name),
           fmt::format("{} tunnel mapping({}) failed({})", verb, form->name, a.message));
}

void AddTunnelMapping(Context& c) {
    MappingFormHandler(c, "add", [](const MappingForm& f) {
        return Client().core().AddTunnelMapping(f.name, f.mappingPort, f.targetIp, f.targetPort,
                                                f.protocol);
    });
}

void UpdateTunnelMapping(Context& c) {
    MappingFormHandler(c, "update", [](const MappingForm& f) {
        return Client().core().UpdateTunnelMapping(f.name, f.mappingPort, f.targetIp, f.targetPort,
                                                   f.protocol);
    });
}

void DeleteTunnelMapping(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    const auto a = Client().core().DeleteTunnelMappingService(name);
    Finish(c, s, a, fmt::format("delete tunnel mapping({}) success", name),
           fmt::format("delete tunnel mapping({}) failed({})", name, a.message));
}

void StopTunnelMapping(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    const bool all = c.PostForm("flag") == "on";
    if (name.empty() == !all) {
        const std::string refusal = "name and all choose one setting error";
        SendUserLog(2, s.username, "stop tunnel mapping({}) failed({})", name, refusal);
        return web::ReplyJson(c, web::kCodeFail, refusal);
    }
    if (all) {
        const auto a = Client().core().StopAllTunnelMappings();
        return Finish(c, s, a, "restart all tunnel mapping success",
                      fmt::format("restart all tunnel mapping failed({})", a.message));
    }
    const auto a = Client().core().StopTunnelMappingService(name);
    Finish(c, s, a, fmt::format("restart tunnel mapping({}) success", name),
           fmt::format("stop tunnel mapping({}) failed({})", name, a.message));
}

void UpdateTunnelClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto token = c.PostForm("token");
    if (token.empty()) return web::ReplyJson(c, web::kCodeFail, "token is null");
    const auto a = Client().core().UpdateClient(token);
    // The next tick connects; the pause lets the page show where the attempt went.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Finish(c, s, a, "update tunnel client success",
           fmt::format("update tunnel client failed({})", a.message));
}

void StopTunnelClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto a = Client().StopClient();
    Finish(c, s, a, "stop tunnel client success",
           fmt::format("stop tunnel client failed({})", a.message));
}

const web::HandlerRegistrar kPage("TunnelClient", TunnelClientPage);
const web::HandlerRegistrar kAdd("AddTunnelMapping", AddTunnelMapping);
const web::HandlerRegistrar kUpdate("UpdateTunnelMapping", UpdateTunnelMapping);
const web::HandlerRegistrar kDelete("DeleteTunnelMapping", DeleteTunnelMapping);
const web::HandlerRegistrar kStop("StopTunnelMapping", StopTunnelMapping);
const web::HandlerRegistrar kUpdateClient("UpdateTunnelClient", UpdateTunnelClient);
const web::HandlerRegistrar kStopClient("StopTunnelClient", StopTunnelClient);
const core::StartStepRegistrar startStep("tunnel.InitClient", [](std::stop_token) {
    Client().InitClient(core::Settings().Get(&core::TotalAllData::TunnelClient));
});

}  // namespace
}  // namespace qvhub::tunnel
