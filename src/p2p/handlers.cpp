// The P2P web handlers: the rendezvous server's switch, the client slots and the slot
// count, with the views of a slot and of the server's tokens, each as a page and as JSON.
// Every handler needs an administrator.

#include <charconv>
#include <thread>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/normalise.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "p2p/rendezvous_server.h"
#include "p2p/slots.h"
#include "relay/data_center.h"
#include "relay/relay_admit.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"

namespace qvhub::p2p {
namespace {

namespace qvlog = core::qvlog;
using core::TotalAllData;
using web::Context;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kTokenSeparator = "@#1@$1@";

// The data centre learns the server's port; nobody waits for its answer.
void ReportServer() {
    std::thread([] { (void)relay::dataserver::UpdateLocalServer(true); }).detach();
}

// A slot number from a form or query text: "" is slot 0; anything that names no slot -1.
int SlotNumber(std::string_view text) {
    if (text.empty()) return 0;
    long long value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value >= core::P2PSlotCount())
        return -1;
    const auto records = core::Settings().Read([](const TotalAllData& s) { return s.P2PClient.size(); });
    return static_cast<std::size_t>(value) < records ? static_cast<int>(value) : -1;
}

bool MappingsRunning(int slot) {
    return core::Settings().Read([&](const TotalAllData& s) {
        for (const auto& m : s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort)
            if (m.Result != "not connect") return true;
        return false;
    });
}

// Views: the sign-in page (or "no login" for the JSON form), then the administrator.
std::optional<web::SessionAnswer> AdmitView(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (web::WantsJson(c)) web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
        else web::RenderLoginPage(c);
        return std::nullopt;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
        return std::nullopt;
    }
    return s;
}

bool AdmitPost(Context& c) { return relay::AdmitApi(c, web::kCodeNotAdmin).has_value(); }

void StartServerHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto lport = c.PostForm("lport");
    if (lport.empty()) return web::ReplyJson(c, 1, "lport is null");
    const auto checked = core::CheckPortInvaildString(lport);
    if (checked.failed) {
        qvlog::Error("{}", checked.message);
        return web::ReplyJson(c, 1, checked.message);
    }
    const auto port = static_cast<std::uint16_t>(checked.port);
    if (auto s = core::Settings().Save(&TotalAllData::P2PServer); !s)
        return web::ReplyJson(c, 1, s.error().message);
    (void)Server().Stop(core::Settings().Read([](const TotalAllData& s) { return s.P2PServer.ServerListenPort; }));
    if (core::PortUse(port)) return web::ReplyJson(c, 1, "address already in use(" + lport + ")");
    if (!Server().Start(port)) return web::ReplyJson(c, 1, "listen failed");
    const bool closeTransfer = c.PostForm("closeTransfer") == "off";
    if (auto s = core::Settings().Update(&TotalAllData::P2PServer, [&](core::P2PServer& p) {
            p.ServerStatus = true;
            p.ServerListenPort = port;
            p.CloseTransfer = closeTransfer;
        });
        !s)
        return web::ReplyJson(c, 1, s.error().message);
    ReportServer();
    web::ReplySuccess(c);
}

void StopServerHandler(Context& c) {
    if (!AdmitPost(c)) return;
    if (auto s = core::Settings().Save(&TotalAllData::P2PServer); !s)
        return web::ReplyJson(c, 1, s.error().message);
    if (!Server().Stop(core::Settings().Read([](const TotalAllData& s) { return s.P2PServer.ServerListenPort; })))
        return web::ReplyJson(c, 1, "stop failed");
    if (auto s = core::Settings().Update(&TotalAllData::P2PServer,
                                         [](core::P2PServer& p) { p.ServerStatus = false; });
        !s)
        return web::ReplyJson(c, 1, s.error().message);
    ReportServer();
    web::ReplySuccess(c);
}

template <bool start>
void SwitchClientHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto id = c.PostForm("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    if (MappingsRunning(slot)) return web::ReplyJson(c, 1, "请先停止所有P2P端口映射");
    const auto s = start ? P2PSlots().StartP2PClient(slot) : P2PSlots().StopP2PClient(slot);
    if (!s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplySuccess(c);
}

void UpdateClientHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto id = c.PostForm("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    const auto target = core::Settings().Get(&TotalAllData::SelectServer);
    if (target.IP.empty()) return web::ReplyJson(c, 1, "请先选择服务器");
    if (target.P2PServerPort == 0) return web::ReplyJson(c, 0, "选择的服务端不支持该功能");
    const auto token = c.PostForm("token");
    if (token.empty()) return web::ReplyJson(c, 1, "token is null");
    if (MappingsRunning(slot)) return web::ReplyJson(c, 1, "请先停止所有P2P端口映射");
    const auto name = c.PostForm("name");
    if (name.size() > 50) return web::ReplyJson(c, 1, fmt::format("name不能大于50个字符:{}", name.size()));
    const auto s = P2PSlots().UpdateP2PClient(fmt::format("{}:{}", target.IP, target.P2PServerPort),
                                              token, slot, name, c.PostForm("brFlag") == "on");
    if (!s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplySuccess(c);
}

void UpdateClientNumHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto text = c.PostForm("maxP2PClientNum");
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return web::ReplyJson(c, 1, text + " invalid:" +
                                        (ec == std::errc::result_out_of_range ? "value out of range"
                                                                              : "invalid syntax"));
    if (value < 5 || value > 100) return web::ReplyJson(c, 1, "update failed(5~100)");
    const auto current = core::Settings().Read([](const TotalAllData& s) { return s.BasicData.MaxP2PClientNum; });
    if (value != current) {
        if (auto s = core::Settings().Update(&TotalAllData::BasicData, [&](core::BasicData& b) {
                b.MaxP2PClientNum = static_cast<std::int32_t>(value);
            });
            !s)
            return web::ReplyJson(c, 1, s.error().message);
    }
    web::ReplySuccess(c);
}

void GetConfigHandler(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
    if (!web::IsAdministrator(s.username)) return web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
    const auto [maxNum, server] = core::Settings().Read([](const TotalAllData& d) {
        return std::pair(d.BasicData.MaxP2PClientNum, d.P2PServer);
    });
    web::ReplySuccess(c, Json{{"currentP2PClientNum", core::P2PSlotCount()},
                              {"maxP2PClientNum", maxNum},
                              {"p2pServer", core::ToJson(server)}});
}

void GetListHandler(Context& c) {
    const auto s = AdmitView(c);
    if (!s) return;
    const auto id = c.request.Query("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    const auto [target, record, count] = core::Settings().Read([&](const TotalAllData& d) {
        return std::tuple(d.SelectServer, d.P2PClient[static_cast<std::size_t>(slot)], d.P2PClient.size());
    });
    std::string token = record.Token, secondToken;
    if (const auto at = token.find(kTokenSeparator);
        at != std::string::npos && token.find(kTokenSeparator, at + 1) == std::string::npos) {
        secondToken = token.substr(at + kTokenSeparator.size());
        token.resize(at);
    }
    const auto view = P2PSlots().View(slot);
    const auto peer = P2PSlots().GetPeerInfo(slot);
    auto exportPort = core::ExtractPort(peer.localAddr);
    Json k{{"isLogin", true},
                {"isAdmin", true},
                {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
                {"loginUsername", s->username},
                {"p2pServerAddr", target.P2PServerPort != 0
                                      ? fmt::format("{}:{}", target.IP, target.P2PServerPort)
                                      : std::string("选择的服务端不支持该功能")},
                {"token", token},
                {"secondToken", secondToken},
                {"p2pClient", core::ToJson(record)},
                {"exportPort", exportPort ? *exportPort : std::string()},
                {"localPort", view ? view->localPort : 0},
                {"localIP", view ? view->localIP : std::string()},
                {"localNatType", view ? view->localNatType : std::string()},
                {"peerFlag", !peer.remoteAddr.empty()},
                {"localConnectAddr", peer.localAddr},
                {"peerAddr", peer.remoteAddr},
                {"peerNatType", peer.peerNatType},
                {"peerStatus", peer.status},
                {"id", slot},
                {"idPlus", slot + 1},
                {"autoRefresh", c.request.Query("refresh") == "on"},
                {"p2pMappingFlag", true},
                {"P2PClientCount", count}};
    if (web::WantsJson(c)) return web::ReplySuccess(c, k);
    Json page = web::CommonPageKeys(c, *s, "p2pMappingFlag");
    for (auto& [key, value] : k.items()) page[key] = value;
    const bool autoRefresh = k["autoRefresh"].get<bool>();
    page["p2pClient"] = Json{{"Name", record.Name},
                             {"BrFlag", record.BrFlag},
                             {"ImportPort", record.ImportPort},
                             {"ExportPort", record.ExportPort},
                             {"Result", record.Result},
                             {"ClientStatus", record.ClientStatus}};
    Json rows = Json::array();
    for (const auto& m : record.P2PMappingPort)
        rows.push_back(Json{{"Name", m.Name},
                            {"ListenPort", m.ListenPort},
                            {"ConnectIP", m.ConnectIP},
                            {"ConnectPort", m.ConnectPort},
                            {"Protocol", std::string(m.Protocol == 1 ? "udp" : "tcp")},
                            {"Result", m.Result},
                            {"Status", m.Status}});
    page["data"] = std::move(rows);
    page["pageData"] = web::PageDataIsland({{"id", slot}, {"autoRefresh", autoRefresh}});
    c.Html(200, "p2p.html", page);
}

void GetNodeHandler(Context& c) {
    const auto s = AdmitView(c);
    if (!s) return;
    auto pools = Server().PoolsJson();
    if (web::WantsJson(c))
        return web::ReplySuccess(c, Json{{"isLogin", true},
                                         {"isAdmin", true},
                                         {"loginUsername", s->username},
                                         {"flagVersion", web::newVersionAvailable.load()},
                                         {"data", pools}});
    // The page lists one row per registered peer.
    Json rows = Json::array();
    if (pools.is_object())
        for (const auto& [token, pool] : pools.items())
            if (pool.contains("Client") && pool["Client"].is_array())
                for (const auto& peer : pool["Client"])
                    rows.push_back(Json{{"Token", token},
                                        {"Address", peer.value("Address", "")},
                                        {"IPv6", peer.value("IPv6", "")},
                                        {"NATType", peer.value("NATType", "")}});
    Json page = web::CommonPageKeys(c, *s, "p2pMappingFlag");
    page["data"] = std::move(rows);
    c.Html(200, "p2pNode.html", page);
}

void InitP2PService() {
    const auto server = core::Settings().Get(&TotalAllData::P2PServer);
    if (server.ServerStatus) (void)Server().Start(server.ServerListenPort);
    P2PSlots().InitService(core::P2PSlotCount());
}

const web::HandlerRegistrar kList("GetP2PList", GetListHandler);
const web::HandlerRegistrar kNode("GetP2PNode", GetNodeHandler);
const web::HandlerRegistrar kConfig("GetP2PConfig", GetConfigHandler);
const web::HandlerRegistrar kStartServer("StartP2PServer", StartServerHandler);
const web::HandlerRegistrar kStopServer("StopP2PServer", StopServerHandler);
const web::HandlerRegistrar kStartClient("StartP2PClient", SwitchClientHandler<true>);
const web::HandlerRegistrar kStopClient("StopP2PClient", SwitchClientHandler<false>);
const web::HandlerRegistrar kUpdateClient("UpdateP2PClient", UpdateClientHandler);
const web::HandlerRegistrar kUpdateNum("UpdateP2PClientNum", UpdateClientNumHandler);
const core::StartStepRegistrar kStart("InitP2PService", [](std::stop_token) { InitP2PService(); });

}  // namespace
}  // namespace qvhub::p2p
