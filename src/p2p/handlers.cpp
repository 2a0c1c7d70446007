// The P2P web handlers: the rendezvous server's switch, the client slots and the slot
// count, the slots' mappings, with the views of a slot and of the server's tokens, each as
// a page and as JSON. Every handler needs an administrator. Failed operations answer
// errCode 1.

#include <charconv>
#include <thread>

#include "core/address_lookup.h"
#include "core/json_read.h"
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
    const auto text = [](const Json& peer, std::string_view key) {
        return core::JsonGetOr<std::string>(peer, key, {}).value_or(std::string());
    };
    if (pools.is_object())
        for (const auto& [token, pool] : pools.items())
            if (const auto* clients = core::JsonArrayAt(pool, "Client"))
                for (const auto& peer : *clients)
                    rows.push_back(Json{{"Token", token},
                                        {"Address", text(peer, "Address")},
                                        {"IPv6", text(peer, "IPv6")},
                                        {"NATType", text(peer, "NATType")}});
    Json page = web::CommonPageKeys(c, *s, "p2pMappingFlag");
    page["data"] = std::move(rows);
    c.Html(200, "p2pNode.html", page);
}

// The mapping form's fields in the order they are checked.
struct MappingForm {
    std::string name, lport, cip, cport, protocol;
    std::uint16_t listenPort = 0, connectPort = 0;
};

// Checks the fields shared by start and update; false once an answer is sent.
bool ReadMappingForm(Context& c, MappingForm& f, bool testPortFree) {
    f.name = c.PostForm("name");
    f.lport = c.PostForm("lport");
    f.cip = c.PostForm("cip");
    f.cport = c.PostForm("cport");
    f.protocol = c.PostForm("protocol");
    for (const auto& [value, key] : {std::pair(&f.name, "name"), std::pair(&f.lport, "lport"),
                                     std::pair(&f.cip, "cip"), std::pair(&f.cport, "cport")})
        if (value->empty()) {
            web::ReplyJson(c, 1, std::string(key) + " is null");
            return false;
        }
    const auto lport = core::CheckPortInvaildString(f.lport);
    if (lport.failed) {
        qvlog::Error("{}", lport.message);
        web::ReplyJson(c, 1, lport.message);
        return false;
    }
    if (testPortFree && core::PortUse(lport.port)) {
        web::ReplyJson(c, 1, "address already in use(" + f.lport + ")");
        return false;
    }
    const auto cport = core::CheckPortInvaildString(f.cport);
    if (cport.failed) {
        qvlog::Error("{}", cport.message);
        web::ReplyJson(c, 1, cport.message);
        return false;
    }
    f.listenPort = static_cast<std::uint16_t>(lport.port);
    f.connectPort = static_cast<std::uint16_t>(cport.port);
    return true;
}

decltype(core::P2PClient::P2PMappingPort) Mappings(int slot) {
    return core::Settings().Read(
        [&](const TotalAllData& s) { return s.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort; });
}

std::string SlotName(int slot) {
    return core::Settings().Read([&](const TotalAllData& s) { return s.P2PClient[static_cast<std::size_t>(slot)].Name; });
}

void StartListenHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto id = c.PostForm("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    MappingForm f;
    if (!ReadMappingForm(c, f, true)) return;
    for (const auto& m : Mappings(slot)) {
        if (m.Name == f.name) {
            qvlog::Error("name already exist");
            return web::ReplyJson(c, 1, "name already exist");
        }
        if (m.ListenPort == f.listenPort && m.ConnectPort == f.connectPort && m.ConnectIP == f.cip && m.Role == 1) {
            qvlog::Error("nmapping ipaddr already exist");
            return web::ReplyJson(c, 1, "mapping ipaddr already exist");
        }
    }
    if (f.protocol.empty()) return web::ReplyJson(c, 1, "protocol is null");
    const bool udp = f.protocol == "udp";
    core::P2PMappingPort mapping{f.name, f.listenPort, f.cip, f.connectPort, 1, static_cast<std::uint8_t>(udp ? 1 : 0),
                                 true, ""};
    const auto slotName = SlotName(slot);
    if (auto s = core::Settings().UpdateElement(&TotalAllData::P2PClient, slotName, [](core::P2PClient&) {}); !s) {
        qvlog::Error("add {} error:{}", slotName, s.error().message);
        return web::ReplyJson(c, 1, s.error().message);
    }
    // Started first, so its result goes into the stored record with it.
    const auto started = P2PSlots().StartP2PMapping(
        MappingConfig{f.name, f.listenPort, f.cip, f.connectPort, udp}, slot);
    int code = 0;
    std::string message = "success";
    if (started) {
        mapping.Result = *started;
    } else {
        mapping.Result = started.error().message;
        code = 1;
        message = started.error().message;
    }
    if (auto s = core::Settings().UpdateElement(&TotalAllData::P2PClient, slotName,
                                                [&](core::P2PClient& record) { record.P2PMappingPort.push_back(mapping); });
        !s) {
        qvlog::Error("update {} error:{}", slotName, s.error().message);
        P2PSlots().CloseMappingListener(f.name, slot);
        code = 1;
        message = s.error().message;
    }
    web::ReplyJson(c, code, message);
}

template <Status (Slots::*op)(const std::string&, int)>
void NamedListenHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto id = c.PostForm("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyJson(c, 1, "name is null");
    if (auto s = (P2PSlots().*op)(name, slot); !s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplySuccess(c);
}

void UpdateListenHandler(Context& c) {
    if (!AdmitPost(c)) return;
    const auto id = c.PostForm("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    MappingForm f;
    if (!ReadMappingForm(c, f, false)) return;
    if (f.protocol.empty()) return web::ReplyJson(c, 1, "protocol is null");
    const bool udp = f.protocol == "udp";
    std::optional<core::P2PMappingPort> stored;
    for (const auto& m : Mappings(slot))
        if (m.Name == f.name) {
            stored = m;
            break;
        }
    if (!stored) {
        qvlog::Error("p2pmapping {} unexist", f.name);
        return web::ReplyJson(c, 1, f.name + " unexist");
    }
    if (stored->ListenPort == f.listenPort && stored->ConnectPort == f.connectPort && stored->ConnectIP == f.cip &&
        stored->Result == "success")
        return web::ReplySuccess(c);
    if (auto s = P2PSlots().StopP2PMapping(f.name, slot); !s) return web::ReplyJson(c, 1, s.error().message);
    const auto started = P2PSlots().StartP2PMapping(MappingConfig{f.name, f.listenPort, f.cip, f.connectPort, udp}, slot);
    if (!started) {
        (void)core::Settings().Mutate([&](TotalAllData& live) {
            for (auto& m : live.P2PClient[static_cast<std::size_t>(slot)].P2PMappingPort)
                if (m.Name == f.name) {
                    m.Result = started.error().message;
                    break;
                }
        });
        return web::ReplyJson(c, 1, started.error().message);
    }
    const auto slotName = SlotName(slot);
    auto s = core::Settings().UpdateElement(&TotalAllData::P2PClient, slotName, [&](core::P2PClient& record) {
        for (auto& m : record.P2PMappingPort)
            if (m.Name == f.name) {
                m.Status = true;
                m.ListenPort = f.listenPort;
                m.ConnectPort = f.connectPort;
                m.ConnectIP = f.cip;
                m.Protocol = udp ? 1 : 0;
                m.Result = *started;
                break;
            }
    });
    if (!s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplyJson(c, 0, "update success");
}

template <Status (Slots::*op)()>
void AllListenHandler(Context& c) {
    if (!AdmitPost(c)) return;
    if (auto s = (P2PSlots().*op)(); !s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplySuccess(c);
}

void GetMappingHandler(Context& c) {
    if (!AdmitView(c)) return;
    const auto id = c.request.Query("id");
    const int slot = SlotNumber(id);
    if (slot < 0) return web::ReplyJson(c, 1, "id(" + id + ") is error");
    web::ReplySuccess(c, Json{{"data", core::ToJson(Mappings(slot))}});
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
const web::HandlerRegistrar kStartListen("StartP2PListen", StartListenHandler);
const web::HandlerRegistrar kStopListen("StopP2PListen", NamedListenHandler<&Slots::StopP2PMapping>);
const web::HandlerRegistrar kDeleteListen("DeleteP2PListen", NamedListenHandler<&Slots::DeleteP2PMapping>);
const web::HandlerRegistrar kUpdateListen("UpdateP2PListen", UpdateListenHandler);
const web::HandlerRegistrar kRestartAll("RestartAllP2PListen", AllListenHandler<&Slots::RestartAllP2PMapping>);
const web::HandlerRegistrar kStopAll("StopAllP2PListen", AllListenHandler<&Slots::StopAllP2PMapping>);
const web::HandlerRegistrar kMapping("GetP2PMapping", GetMappingHandler);
const core::StartStepRegistrar kStart("InitP2PService", [](std::stop_token) { InitP2PService(); });

}  // namespace
}  // namespace qvhub::p2p
