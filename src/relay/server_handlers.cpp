// The web handlers of the relay selection and of the data-centre link.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_schema.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "relay/data_center.h"
#include "relay/mapping_client.h"
#include "relay/mapping_entries.h"
#include "relay/relay_admit.h"
#include "relay/server_rows.h"
#include "relay/shared_call.h"
#include "relay/tunnel_retry.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"
#include "core/json_text.h"

namespace qvhub::relay {
namespace {

namespace qvlog = core::qvlog;
using core::TotalAllData;
using web::Context;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTransferScope = "tansfer-server";
constexpr std::string_view kUnstopped = "unstopped services, use 'qvcli service --stop --all'";
constexpr std::string_view kStopMappingsFirst = "请先停止所有端口映射服务";
constexpr std::string_view kStopLocalServer = "请关闭本地服务器";
constexpr std::string_view kDefaultRegistryPort = "9900";

// Every entry idle ("not connect"); an empty table passes.
bool NoMappingRuns() {
    std::lock_guard lock(client::MappingClientsLock());
    const auto& table = client::MappingClients();
    return std::all_of(table.begin(), table.end(),
                       [](const auto& e) { return e.second->FailedMsg == client::kNotConnect; });
}

Json RowJson(const dataserver::ServerData& r) {
    Json j;
    j["ConnectNum"] = r.ConnectNum;
    j["MaxConnectNum"] = r.MaxConnectNum;
    j["IpAddr"] = r.IpAddr;
    j["Name"] = r.Name;
    j["SubName"] = r.SubName;
    j["Port"] = r.Port;
    j["TunnelServerPort"] = r.TunnelServerPort;
    j["P2PServerPort"] = r.P2PServerPort;
    j["PrivToken"] = r.PrivToken;
    j["Status"] = r.Status;
    j["Global"] = r.Global;
    j["IsBelong"] = r.IsBelong;
    j["SelectStatus"] = r.SelectStatus;
    j["Remark"] = r.Remark;
    j["SecondToken"] = r.SecondToken;
    j["SecondTokenFlag"] = r.SecondTokenFlag;
    return j;
}

// The page polls while a list can take seconds against an unreachable data centre.
SharedCall<Result<std::string>>& ListRequests() {
    static SharedCall<Result<std::string>> calls;
    return calls;
}

struct ListOutcome {
    bool dataFlag = false;
    std::string dataMsg;
    Json data;  // null when the list failed
};

ListOutcome FetchRows(const std::string& scope, std::string_view selected, std::string_view own) {
    ListOutcome out;
    auto body = ListRequests().Run(scope, [&] { return dataserver::GetServerList(scope, ""); });
    if (!body) {
        out.dataMsg = body.error().message;
        return out;
    }
    const Json parsed = core::ParseJson<Json>(*body);
    if (parsed.is_discarded() || !parsed.is_object()) {
        out.dataMsg = "reply is not a JSON object";
        return out;
    }
    out.dataFlag = true;
    auto rows = dataserver::ReadServerList(*body);
    if (!rows) {
        out.dataMsg = rows.error().message;
        return out;
    }
    out.dataMsg = web::kMsgSuccess;
    out.data = Json::array();
    for (const auto& r : OrderServerRows(std::move(*rows), selected, own))
        out.data.push_back(RowJson(r));
    return out;
}

Json GetServerData(Context& c, const std::string& username, const std::string& scope) {
    const auto ls = core::Settings().Get(&TotalAllData::LocalServer);
    const auto selected = core::Settings().Get(&TotalAllData::SelectServer);
    const auto superName = core::Settings().Read([](const TotalAllData& d) {
        return d.BasicData.Username;
    });
    const bool transfer = scope == kTransferScope;
    auto list = FetchRows(scope, selected.Name, ls.Name);

    const web::SessionAnswer session{true, username, {}};
    Json keys = transfer ? Json::object() : web::CommonPageKeys(c, session);
    Json j;
    if (!transfer) {
        j["isLogin"] = true;
        j["isMobile"] = keys["isMobile"];
    }
    j["isAdmin"] = true;
    j["tips"] = dataserver::RegistryTips();
    j["loginUsername"] = username;
    j["username"] = superName;
    j["dataFlag"] = list.dataFlag;
    j["dataMsg"] = list.dataMsg;
    j["data"] = std::move(list.data);
    j["Name"] = ls.Name;
    j["SubName"] = ShortServerName(ls.Name);
    j["IpAddr"] = ls.IP;
    j["Port"] = ls.Port;
    j["PrivToken"] = ls.Token;
    j["MaxConnectNum"] = ls.MaxConnectNum;
    j["Remark"] = ls.Remark;
    j["SecondToken"] = ls.SecondToken;
    j["LocalSwitch"] = ls.Switch && ls.Global != "on";
    j["GlobalSwitch"] = ls.Switch && ls.Global == "on";
    if (!transfer) {
        j["serverFlag"] = true;
        j["flagVersion"] = keys["flagVersion"];
        for (const char* key : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
            j[key] = keys[key];
    }
    j["errCode"] = web::kCodeSuccess;
    j["errMsg"] = selected.Name;
    return j;
}

void GetServerHome(Context& c) {
    const auto user = AdmitPage(c, false);
    if (!user) return;
    auto j = GetServerData(c, *user, "notall");
    core::userlog::SendUserLog(0, *user, "get mapping server list");
    j["pageData"] = web::PageDataIsland(j);
    c.Html(200, "server.html", j);
}

void GetServer(Context& c) {
    const auto user = AdmitApi(c, web::kCodeNotAdmin);
    if (!user) return;
    c.Json(200, GetServerData(c, *user, c.request.Query("scope")));
}

void TransferServer(Context& c) {
    const auto user = AdmitApi(c, web::kCodeNotAdmin);
    if (!user) return;
    c.Json(200, GetServerData(c, *user, std::string(kTransferScope)));
}

void SelectServerHandler(Context& c) {
    if (!AdmitApi(c, web::kCodeNotAdmin)) return;
    const std::string name = c.PostForm("name");
    if (name.empty()) return web::ReplyJson(c, web::kCodeFail, "name is null");
    if (!NoMappingRuns()) return web::ReplyJson(c, web::kCodeFail, kUnstopped);
    if (auto s = dataserver::SelectServer(name); !s)
        return web::ReplyJson(c, web::kCodeFail, s.error().message);
    const bool self = name == core::Settings().Get(&TotalAllData::LocalServer).Name;
    tunnelRetryCount = kTunnelRetryNow;
    web::ReplyJson(c, web::kCodeSuccess, self ? "connect self success" : web::kMsgSuccess);
}

void PublicUnSelectServer(Context& c, bool force) {
    if (!AdmitApi(c, web::kCodeNotAdmin)) return;
    if (!NoMappingRuns()) return web::ReplyJson(c, web::kCodeFail, kUnstopped);
    if (auto s = dataserver::UnSelectServer(force); !s)
        return web::ReplyJson(c, web::kCodeFail, s.error().message);
    tunnelRetryCount = kTunnelRetryNow;
    web::ReplyJson(c, web::kCodeSuccess, web::kMsgSuccess);
}

void UnSelectServerHandler(Context& c) {
    PublicUnSelectServer(c, false);
}

void ForceCancelSelectServer(Context& c) {
    PublicUnSelectServer(c, true);
}

struct Endpoint {
    std::string ip, port, token;
};

// Sets the data-centre endpoint; a new one stops the mappings and forgets the selection
// and the registry key, so the next request registers anew.
void ApplyEndpoint(Context& c, const Endpoint& next) {
    if (core::Settings().Get(&TotalAllData::LocalServer).Switch)
        return web::ReplyJson(c, web::kCodeFail, kStopLocalServer);
    const auto selectCopy = core::Settings().Get(&TotalAllData::SelectServer);
    bool changed = false;
    auto s = core::Settings().Update(&TotalAllData::BasicData, [&](core::BasicData& b) {
        for (auto [field, value] : {std::pair{&b.DCIpAddr, &next.ip},
                                    std::pair{&b.DCPort, &next.port},
                                    std::pair{&b.DCToken, &next.token}})
            if (*field != *value) {
                *field = *value;
                changed = true;
            }
    });
    if (!s) return web::ReplyJson(c, web::kCodeFail, s.error().message);
    if (changed) {
        qvlog::Info("data centre endpoint changed to {}:{}", next.ip, next.port);
        client::StopAllMapping();
        if (auto u = dataserver::UnSelectServer(true); !u)
            qvlog::Warning("unselect after the endpoint change: {}", u.error().message);
        dataserver::ClearRegistryKey();
    }
    if (selectCopy.IsClose) {
        auto saved = core::Settings().Update(&TotalAllData::SelectServer,
                                             [](core::SelectServer& t) { t.IsClose = false; });
        if (!saved) return web::ReplyJson(c, web::kCodeFail, saved.error().message);
    }
    web::ReplyJson(c, web::kCodeSuccess, web::kMsgSuccess);
}

void UpdateBrUpdate(Context& c) {
    if (!AdmitPage(c, true)) return;
    Endpoint next{c.PostForm("DCServerIP"), c.PostForm("DCServerPort"), c.PostForm("DCServerToken")};
    if (next.ip.empty()) return web::ReplyJson(c, web::kCodeFail, "IP is null");
    if (next.port.empty()) return web::ReplyJson(c, web::kCodeFail, "port is null");
    if (const auto check = core::CheckPortInvaildString(next.port); check.failed)
        return web::ReplyJson(c, web::kCodeFail, check.message);
    if (next.token.empty()) return web::ReplyJson(c, web::kCodeFail, "Token is null");
    ApplyEndpoint(c, next);
}

void UpdateDefaultBrServer(Context& c) {
    if (!AdmitPage(c, true)) return;
    ApplyEndpoint(c, {core::GetStartValues().defaultDataServerAddr,
                      std::string(kDefaultRegistryPort), core::kDefaultRegistryToken});
}

void CloseBrServer(Context& c) {
    if (!AdmitPage(c, false)) return;
    if (!NoMappingRuns()) return web::ReplyJson(c, web::kCodeFail, kStopMappingsFirst);
    const auto t = core::Settings().Get(&TotalAllData::SelectServer);
    if (!t.Name.empty() || !t.IsClose) {
        auto s = core::Settings().Update(&TotalAllData::SelectServer, [](core::SelectServer& r) {
            r.Name.clear();
            r.IsClose = true;
        });
        if (!s) return web::ReplyJson(c, web::kCodeFail, s.error().message);
    }
    web::ReplyJson(c, web::kCodeSuccess, web::kMsgSuccess);
}

void OpenBrServer(Context& c) {
    if (!AdmitPage(c, false)) return;
    if (core::Settings().Get(&TotalAllData::SelectServer).IsClose) {
        auto s = core::Settings().Update(&TotalAllData::SelectServer,
                                         [](core::SelectServer& r) { r.IsClose = false; });
        if (!s) return web::ReplyJson(c, web::kCodeFail, s.error().message);
    }
    web::ReplyJson(c, web::kCodeSuccess, web::kMsgSuccess);
}

const web::HandlerRegistrar home("GetServerHome", GetServerHome);
const web::HandlerRegistrar list("GetServer", GetServer);
const web::HandlerRegistrar transfer("TransferServer", TransferServer);
const web::HandlerRegistrar selectHandler("SelectServer", SelectServerHandler);
const web::HandlerRegistrar unselect("UnSelectServer", UnSelectServerHandler);
const web::HandlerRegistrar forceCancel("ForceCancelSelectServer", ForceCancelSelectServer);
const web::HandlerRegistrar endpoint("UpdateBrUpdate", UpdateBrUpdate);
const web::HandlerRegistrar defaults("UpdateDefaultBrServer", UpdateDefaultBrServer);
const web::HandlerRegistrar closeLink("CloseBrServer", CloseBrServer);
const web::HandlerRegistrar openLink("OpenBrServer", OpenBrServer);

}  // namespace
}  // namespace qvhub::relay
