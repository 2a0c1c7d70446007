// The tunnel server's web handlers: the page and listing, the template operations and
// the server's update and stop.

#include <algorithm>

#include <fmt/format.h>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "tunnel/server.h"
#include "tunnel/template_form.h"
#include "tunnel/admit.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::tunnel {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;
using core::userlog::SendUserLog;

Json Row(const core::TemplateConfig& t) {
    const auto up = ScaleSpeed(t.UploadSpeed), down = ScaleSpeed(t.DownloadSpeed);
    const auto total = ScaleVolume(t.TotalSize);
    return Json{{"Token", t.Token},
                {"UploadSpeed", up.value},
                {"UploadSpeedUnit", up.unit},
                {"DownloadSpeed", down.value},
                {"DownloadSpeedUnit", down.unit},
                {"UsedSize", core::FormatInterFileSize(static_cast<std::int64_t>(t.UsedSize))},
                {"TotalSize", total.value},
                {"TotalSizeUnit", total.unit},
                {"ValidTime", LocalDate(t.ValidTime)},
                {"MappingNum", std::to_string(t.MappingNum)},
                {"ConnectNum", std::to_string(t.ConnectNum)},
                {"TotalConnectNum", std::to_string(t.TotalConnectNum)},
                {"PortScope", t.PortScope},
                {"Remark", t.Remark},
                {"Status", std::string(t.Switch ? "已生效" : "未生效")},
                {"Switch", t.Switch}};
}

void TunnelTemplate(Context& c) {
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
    Json rows = Json::array();
    for (const auto& t : Server().templates().List()) rows.push_back(Row(t));  // by token
    SendUserLog(0, s.username, "get tunnel template list");
    const auto record = core::Settings().Get(&core::TotalAllData::TunnelServer);
    Json k{{"isLogin", true},
           {"isAdmin", true},
           {"loginUsername", s.username},
           {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
           {"listenPort", record.ListenPort},
           {"switch", record.Switch},
           {"status", record.Status},
           {"data", rows}};
    if (json) return web::ReplyJson(c, 0, "success", k);
    Json page = web::CommonPageKeys(c, s, "tunnelServerFlag");
    for (auto& [key, value] : k.items()) page[key] = value;
    page["tunnelServerFlag"] = true;
    page["errCode"] = 0;
    page["errMsg"] = "success";
    c.Html(200, "tunnelServer.html", page);
}

// Answers an operation and writes its user-log line.
void Finish(Context& c, const web::SessionAnswer& s, const OpAnswer& a, const std::string& success,
            const std::string& failure) {
    if (a.code == 0)
        SendUserLog(1, s.username, "{}", success);
    else
        SendUserLog(2, s.username, "{}", failure);
    web::ReplyJson(c, a.code, a.message);
}

template <class Op>
void TemplateFormHandler(Context& c, const char* verb, Op op) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    auto form = ParseTemplateForm([&](std::string_view key) { return c.PostForm(key); });
    if (!form) return web::ReplyJson(c, web::kCodeFail, form.error().message);
    const auto a = op(*form);
    Finish(c, s, a, fmt::format("{} tunnel template({}) success", verb, form->token),
           fmt::format("{} tunnel template({}) failed({})", verb, form->token, a.message));
}

template <class Op>
void TokenHandler(Context& c, const char* verb, Op op) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    const auto token = c.PostForm("token");
    if (token.empty()) return web::ReplyJson(c, web::kCodeFail, "token is null");
    const auto a = op(token);
    Finish(c, s, a, fmt::format("{} tunnel template({}) success", verb, token),
           fmt::format("{} tunnel template({}) failed({})", verb, token, a.message));
}

void AddTunnelTemplate(Context& c) {
    TemplateFormHandler(c, "add", [](const TemplateValues& v) { return Server().templates().Add(v); });
}
void UpdateTunnelTemplate(Context& c) {
    TemplateFormHandler(c, "update",
                        [](const TemplateValues& v) { return Server().templates().Update(v); });
}
void StopTunnelTemplate(Context& c) {
    TokenHandler(c, "stop", [](const std::string& t) { return Server().templates().Stop(t); });
}
void DeleteTunnelTemplate(Context& c) {
    TokenHandler(c, "delete", [](const std::string& t) { return Server().templates().Delete(t); });
}

void UpdateTunnelServer(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    const auto text = c.PostForm("listenPort");
    if (text.empty()) return web::ReplyJson(c, web::kCodeFail, "strListenPort is null");
    const auto port = core::CheckPortInvaildString(text);
    if (port.failed) {
        core::qvlog::Error("{}", port.message);
        return web::ReplyJson(c, web::kCodeFail, port.message);
    }
    const auto a = Server().UpdateServer(static_cast<std::uint16_t>(port.port));
    Finish(c, s, a, "update tunnel server success",
           fmt::format("update tunnel server failed({})", a.message));
}

void StopTunnelServer(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s, true)) return;
    const auto port = core::Settings().Get(&core::TotalAllData::TunnelServer).ListenPort;
    const auto a = Server().StopServer(port);
    Finish(c, s, a, "stop tunnel server success",
           fmt::format("stop tunnel server failed({})", a.message));
}

const web::HandlerRegistrar kList("TunnelTemplate", TunnelTemplate);
const web::HandlerRegistrar kAdd("AddTunnelTemplate", AddTunnelTemplate);
const web::HandlerRegistrar kUpdate("UpdateTunnelTemplate", UpdateTunnelTemplate);
const web::HandlerRegistrar kStop("StopTunnelTemplate", StopTunnelTemplate);
const web::HandlerRegistrar kDelete("DeleteTunnelTemplate", DeleteTunnelTemplate);
const web::HandlerRegistrar kUpdateServer("UpdateTunnelServer", UpdateTunnelServer);
const web::HandlerRegistrar kStopServer("StopTunnelServer", StopTunnelServer);
const core::StartStepRegistrar startStep("tunnel.StartServer",
                                         [](std::stop_token) { Server().StartServer(); });

}  // namespace
}  // namespace qvhub::tunnel
