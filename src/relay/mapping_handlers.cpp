// The web handlers of the port-mapping entries.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/log.h"
#include "core/settings_json.h"
#include "core/user_log.h"
#include "core/values.h"
#include "platform/clock.h"
#include "relay/mapping_entries.h"
#include "relay/selected_server.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"

namespace qvhub::relay::client {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;
using core::userlog::SendUserLog;

constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::string_view kParseError = "parse data error";
constexpr std::string_view kChooseOne = "name and all choose one setting error";
constexpr std::string_view kNoServer = "not select server";

// The signed-in administrator's name; otherwise the refusal is answered.
std::optional<std::string> Admit(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::RenderLoginPage(c);
        return std::nullopt;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return std::nullopt;
    }
    return s.username;
}

// A record as the user log prints it: the eight values in order, in braces.
std::string RecordText(const core::MappingData& m) {
    return fmt::format("{{{} {} {} {} {} {} {} {}}}", m.Index, m.Name, m.Protocol, m.TargetIP,
                       m.TargetPort, m.MappingPort, m.StartStatus, m.Result);
}

std::optional<bool> ParseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::nullopt;
}

// The record from a JSON body, or from the form fields of any other body; absent fields
// stay empty. A value of the wrong kind fails.
std::optional<core::MappingData> BindMapping(Context& c) {
    core::MappingData m;
    if (c.request.Header("Content-Type").starts_with("application/json")) {
        auto body = c.ReadBody(kMaxBody);
        if (!body) return std::nullopt;
        core::DecodeReport report;
        if (!core::DecodeText(*body, m, report, nullptr) || !report.ok()) return std::nullopt;
        return m;
    }
    auto text = [&](std::string_view key, std::string& out) { out = c.PostForm(key); };
    auto number = [&](std::string_view key, auto& out) {
        const auto v = c.PostForm(key);
        if (v.empty()) return true;
        auto n = core::ParseDecimalInt(v);
        using T = std::remove_reference_t<decltype(out)>;
        if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(*n);
        return true;
    };
    if (!number("index", m.Index) || !number("targetPort", m.TargetPort) ||
        !number("mappingPort", m.MappingPort))
        return std::nullopt;
    if (const auto v = c.PostForm("startStatus"); !v.empty()) {
        auto b = ParseBool(v);
        if (!b) return std::nullopt;
        m.StartStatus = *b;
    }
    text("name", m.Name);
    text("protocol", m.Protocol);
    text("targetIP", m.TargetIP);
    text("result", m.Result);
    return m;
}

void ReplyAnswer(Context& c, const Answer& a) {
    web::ReplyJson(c, a.code, a.msg);
}

void PauseBetween() {
    platform::SystemClock().SleepFor(ProcessRelayTimings().entryPause);
}

// Exactly one of a name and flag "on".
bool ChoseOne(const std::string& name, const std::string& flag) {
    return name.empty() != (flag != "on");
}

void MappingGet(Context& c) {
    const bool json = web::WantsJson(c);
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        if (json)
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return;
    }
    if (!web::IsAdministrator(session.username)) {
        if (!json)
            if (auto userList = web::GlobalHandlers().Find("UserList")) {
                (*userList)(c);
                return;
            }
        web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
        return;
    }
    std::vector<core::MappingData> rows;
    {
        std::lock_guard lock(MappingClientsLock());
        for (const auto& [name, e] : MappingClients()) {
            core::MappingData m;
            m.Name = name;
            m.Protocol = "tcp";
            m.TargetIP = e->LocalIP;
            m.TargetPort = e->LocalPort;
            m.MappingPort = e->conf.MappingPort;
            m.Result = e->FailedMsg;
            rows.push_back(std::move(m));
        }
    }
    // sortMappingByNameAsc: byte-wise.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    Json data = Json::array();
    for (const auto& m : rows)
        data.push_back(core::ToJson(m));
    const bool selected = serverSelected;
    const auto server = CurrentServer();
    const std::string ipAddr = MappingServerLine(selected, server.Name, server.IP, server.Port);
    SendUserLog(0, session.username, "get mapping list");

    auto keys = web::CommonPageKeys(c, session);
    Json j;
    j["isLogin"] = true;
    j["isAdmin"] = true;
    j["loginUsername"] = session.username;
    j["isMobile"] = keys["isMobile"];
    j["data"] = std::move(data);
    j["ipAddr"] = ipAddr;
    j["token"] = server.Token;
    j["flagChooseServer"] = selected;
    j["mappingFlag"] = true;
    j["flagVersion"] = keys["flagVersion"];
    j["errCode"] = web::kCodeSuccess;
    j["errMsg"] = web::kMsgSuccess;
    if (json) {
        c.Json(200, j);
        return;
    }
    for (const char* key : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
        j[key] = keys[key];
    j["pageData"] = web::PageDataIsland(
        {{"data", j["data"]}, {"ipAddr", j["ipAddr"]}, {"flagChooseServer", selected}});
    c.Html(200, "mapping.html", j);
}

void MappingPost(Context& c) {
    const auto user = Admit(c);
    if (!user) return;
    auto m = BindMapping(c);
    if (!m) {
        SendUserLog(2, *user, "add mapping failed, parse data error");
        c.Json(400, {{"errCode", web::kCodeFail}, {"errMsg", kParseError}});
        return;
    }
    m->StartStatus = true;
    const auto a = AddMappingItem(*m);
    if (a.code == 0) StartMappingService(m->Name, "single");
    if (a.code == 0)
        SendUserLog(1, *user, "add mapping({}) success", RecordText(*m));
    else
        SendUserLog(2, *user, "add mapping({}) failed({})", RecordText(*m), a.msg);
    ReplyAnswer(c, a);
}

void MappingUpdate(Context& c) {
    const auto user = Admit(c);
    if (!user) return;
    auto m = BindMapping(c);
    if (!m) {
        SendUserLog(2, *user, "update mapping failed, parse data error");
        c.Json(400, {{"errCode", web::kCodeFail}, {"errMsg", kParseError}});
        return;
    }
    m->StartStatus = true;
    const auto a = UpdateMapping(*m);
    if (a.code == 0)
        SendUserLog(1, *user, "update mapping({}) success", RecordText(*m));
    else
        SendUserLog(2, *user, "update mapping({}) failed({})", RecordText(*m), a.msg);
    ReplyAnswer(c, a);
}

void MappingDelete(Context& c) {
    const auto user = Admit(c);
    if (!user) return;
    const std::string name = c.request.Query("name");
    if (name.empty()) {
        SendUserLog(2, *user, "name is null");
        web::ReplyJson(c, web::kCodeFail, "name is null");
        return;
    }
    const auto a = DeleteMapping(name);
    if (a.code == 0)
        SendUserLog(1, *user, "delete mapping({}) success", name);
    else
        SendUserLog(2, *user, "delete mapping({}) failed({})", name, a.msg);
    ReplyAnswer(c, a);
}

void MappingRestartPost(Context& c) {
    const auto user = Admit(c);
    if (!user) return;
    const std::string name = c.PostForm("name"), flag = c.PostForm("flag");
    auto refuse = [&](std::string_view msg) {
        SendUserLog(2, *user, "restart mapping({}) failed({})", name, msg);
        web::ReplyJson(c, web::kCodeFail, msg);
    };
    if (!ChoseOne(name, flag)) return refuse(kChooseOne);
    if (CurrentServer().IP.empty()) return refuse(kNoServer);
    if (flag == "on") {
        StopAllMapping();
        PauseBetween();
        const auto a = StartAllMapping();
        SendUserLog(1, *user, "restart all mapping success");
        return ReplyAnswer(c, a);
    }
    if (auto s = StopMappingService(name, "update"); s.code != 0) {
        SendUserLog(2, *user, "restart mapping({}) failed({})", name, s.msg);
        return ReplyAnswer(c, s);
    }
    PauseBetween();
    const auto a = StartMappingService(name, "single");
    if (a.code == 0)
        SendUserLog(1, *user, "restart mapping({}) success", name);
    else
        SendUserLog(2, *user, "restart mapping({}) failed({})", name, a.msg);
    ReplyAnswer(c, a);
}

void MappingStopPost(Context& c) {
    const auto user = Admit(c);
    if (!user) return;
    const std::string name = c.PostForm("name"), flag = c.PostForm("flag");
    if (!ChoseOne(name, flag)) {
        SendUserLog(2, *user, "stop mapping({}) failed({})", name, kChooseOne);
        return web::ReplyJson(c, web::kCodeFail, kChooseOne);
    }
    if (flag == "on") {
        const auto a = StopAllMapping();
        SendUserLog(1, *user, "stop all mapping success");
        return ReplyAnswer(c, a);
    }
    const auto a = StopMappingService(name, "single");
    if (a.code == 0)
        SendUserLog(1, *user, "stop mapping({}) success", name);
    else
        SendUserLog(2, *user, "stop mapping({}) failed({})", name, a.msg);
    ReplyAnswer(c, a);
}

const web::HandlerRegistrar get("MappingGet", MappingGet);
const web::HandlerRegistrar post("MappingPost", MappingPost);
const web::HandlerRegistrar update("MappingUpdate", MappingUpdate);
const web::HandlerRegistrar del("MappingDelete", MappingDelete);
const web::HandlerRegistrar restart("MappingRestartPost", MappingRestartPost);
const web::HandlerRegistrar stop("MappingStopPost", MappingStopPost);

}  // namespace
}  // namespace qvhub::relay::client
