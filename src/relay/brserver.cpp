// The relay registry's HTTP listener, its API routes and its service control.

#include "relay/brserver.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/ports.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/values.h"
#include "platform/clock.h"
#include "relay/relay_timings.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/server.h"

namespace qvhub::relay::brserver {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;
namespace qvlog = core::qvlog;

constexpr std::string_view kDefaultOfficialIPKey = "Zq7Wm4Lp9Xr2";

std::string OfficialIPKey() {
    auto config = core::GetServiceConfig();
    if (config) {
        const auto& v = config->Extra("officialIPKey");
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    }
    return std::string(kDefaultOfficialIPKey);
}

std::mutex brServerLock;  // guards server_ and the live BrServerConfig reads/changes
std::shared_ptr<web::Server> server_;

// Parameter: a POST reads the form body first, then the query.
std::string Param(Context& c, std::string_view key) {
    if (c.request.method == "POST") {
        if (auto v = c.PostFormValue(key)) return *v;
    }
    return c.request.Query(key);
}

std::string Requester(const Context& c) {
    return c.request.remoteAddr == "::1" ? "127.0.0.1" : c.request.remoteAddr;
}

void Answer(Context& c, const registry::Outcome& o) {
    c.Json(200, Json{{"errCode", o.code}, {"errMsg", o.msg}});
}

bool Refused(Context& c, std::string_view text) {
    qvlog::Error("{}", text);
    c.Json(200, Json{{"errCode", 1}, {"errMsg", text}});
    return true;
}

int ParseMax(std::string_view text) {
    auto n = core::ParseDecimalInt(text);
    if (!n || *n < -1'000'000 || *n > 1'000'000) return 0;
    return static_cast<int>(*n);
}

// The checks create and update share after their empty-field checks.
bool BadTokenOrMax(Context& c, const std::string& privToken, int max) {
    if (privToken.size() < 5 || privToken.size() > 15)
        return Refused(c, fmt::format("privToken length{}(5~15) error", privToken.size()));
    if (max < 1 || max > 999) return Refused(c, "maxConnectNum is error(1-999)");
    return false;
}

void ValidateToken(Context& c) {
    const std::string token = Param(c, "token");
    if (token.empty()) {
        qvlog::Error("token is nil");
        c.Json(401, Json{{"errCode", 1}, {"errMsg", "Token required"}});
        c.Abort();
        return;
    }
    std::string live;
    {
        std::lock_guard lock(brServerLock);
        live = core::Settings().Get(&core::TotalAllData::BRServer).Token;
    }
    if (live.empty() || !registry::SecretEquals(token, live)) {
        qvlog::Error("token error from {}", Requester(c));
        c.Json(200, Json{{"errCode", 1}, {"errMsg", "Invalid Token"}});
        c.Abort();
        return;
    }
    c.Next();
}

}  // namespace

registry::Registry& Records() {
    static auto* records = new registry::Registry(
        platform::SystemClock(), OfficialIPKey(),
        [] {
            const auto list = core::Settings().Get(&core::TotalAllData::OfficialInfo);
            return std::vector<core::OfficialInfo>(list.begin(), list.end());
        }(),
        registry::OfficialStore{
            [](const core::OfficialInfo& o) -> Status {
                auto r = core::Settings().Add(&core::TotalAllData::OfficialInfo, o);
                if (!r) return std::unexpected(r.error());
                return {};
            },
            [](std::string_view name) {
                return core::Settings().Remove(&core::TotalAllData::OfficialInfo, name);
            }});
    return *records;
}

std::shared_ptr<web::Engine> InitRouter(registry::Registry& reg) {
    auto engine = std::make_shared<web::Engine>();
    engine->Use([](Context& c) {
        const auto start = std::chrono::steady_clock::now();
        try {
            c.Next();
        } catch (const std::exception& e) {
            qvlog::Error("brserver handler failed: {}", e.what());
            c.Json(500, Json{{"errCode", 1}, {"errMsg", "internal error"}});
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        qvlog::Info("brserver {} {} {} {}ms", c.request.method, c.request.path, c.reply.status,
                    ms);
    });
    engine->Use([](Context& c) {
        // Tokens travel as parameters, so no credentials are allowed across origins.
        c.reply.SetHeader("Access-Control-Allow-Origin", "*");
        c.reply.SetHeader("Access-Control-Expose-Headers", "Content-Type");
        if (c.request.method == "OPTIONS" && !c.request.Header("Origin").empty()) {
            c.reply.SetHeader("Access-Control-Allow-Methods", "PUT,PATCH,POST,GET,DELETE");
            c.reply.SetHeader("Access-Control-Allow-Headers", "Origin,Authorization,Content-Type");
            c.reply.SetHeader("Access-Control-Max-Age", "86400");
            c.Status(204);
            c.Abort();
            return;
        }
        c.Next();
    });
    engine->NoRoute([](Context& c) {
        c.Json(404, Json{{"errCode", 404}, {"errMsg", "404, page not exists!"}});
    });
    auto api = engine->Group("/api/v1", {ValidateToken});
    registry::Registry* r = &reg;

    api.POST("/create-client-service", [r](Context& c) {
        registry::CreateArgs a;
        a.name = c.PostForm("name");
        const std::string status = c.PostForm("status");
        a.ipAddr = c.PostForm("ipAddr");
        a.port = c.PostForm("port");
        a.tunnelServerPort = c.PostForm("tunnelServerPort");
        a.p2pServerPort = c.PostForm("p2pServerPort");
        a.privToken = c.PostForm("privToken");
        const std::string global = c.PostForm("global");
        const std::string max = c.PostForm("maxConnectNum");
        a.platform = c.PostForm("platform");
        a.os = c.PostForm("os");
        a.kernelArch = c.PostForm("kernelArch");
        a.remark = c.PostForm("remark");
        a.secondToken = c.PostForm("secondToken");
        a.keys = c.PostForm("keys");
        a.requester = Requester(c);
        qvlog::Debug("create-client-service from {}: name:{} ipAddr:{} port:{} os:{}", a.requester,
                     a.name, a.ipAddr, a.port, a.os);
        if (a.name.empty()) return (void)Refused(c, "name is null");
        if (a.ipAddr.empty()) return (void)Refused(c, "ipAddr is null");
        if (a.port.empty()) return (void)Refused(c, "port is null");
        if (a.privToken.empty()) return (void)Refused(c, "privToken is null");
        if (max.empty()) return (void)Refused(c, "strMaxConnectNum is null");
        a.maxConnectNum = ParseMax(max);
        if (BadTokenOrMax(c, a.privToken, a.maxConnectNum)) return;
        a.status = status == "on";
        a.global = global == "on";
        Answer(c, r->CreateClientData(a));
    });

    api.POST("/update-client-service", [r](Context& c) {
        registry::UpdateArgs a;
        a.name = c.PostForm("name");
        a.keys = c.PostForm("keys");
        a.ipAddr = c.PostForm("ipAddr");
        a.port = c.PostForm("port");
        a.tunnelServerPort = c.PostForm("tunnelServerPort");
        a.p2pServerPort = c.PostForm("p2pServerPort");
        a.privToken = c.PostForm("privToken");
        const std::string status = c.PostForm("status");
        const std::string global = c.PostForm("global");
        const std::string max = c.PostForm("maxConnectNum");
        a.remark = c.PostForm("remark");
        a.secondToken = c.PostForm("secondToken");
        qvlog::Debug("update-client-service from {}: name:{} ipAddr:{} port:{}", Requester(c),
                     a.name, a.ipAddr, a.port);
        if (a.name.empty()) return (void)Refused(c, "name is null");
        if (a.keys.empty()) return (void)Refused(c, "keys is null");
        if (a.ipAddr.empty()) return (void)Refused(c, "ipAddr is null");
        if (a.port.empty()) return (void)Refused(c, "port is null");
        if (a.privToken.empty()) return (void)Refused(c, "privToken is null");
        if (max.empty()) return (void)Refused(c, "strConnectMaxNum is null");
        a.maxConnectNum = ParseMax(max);
        if (BadTokenOrMax(c, a.privToken, a.maxConnectNum)) return;
        a.status = status == "on";
        a.global = global == "on";
        Answer(c, r->UpdateClientData(a));
    });

    api.GET("/list-client-service", [r](Context& c) {
        const auto pn = c.request.Query("pn");
        const auto ks = c.request.Query("ks");
        const auto sn = c.request.Query("sn");
        qvlog::Debug("list-client-service from {}: pn:{} sn:{}", Requester(c), pn, sn);
        if (pn.empty()) return (void)Refused(c, "name is null");
        if (ks.empty()) return (void)Refused(c, "keys is null");
        std::vector<registry::RetDataList> rows;
        auto o = r->DataListClientService(pn, ks, sn, rows);
        Json data = nullptr;
        if (!rows.empty()) {
            data = Json::array();
            for (const auto& x : rows)
                data.push_back(Json{{"Name", x.Name},
                                    {"IpAddr", x.IpAddr},
                                    {"Port", x.Port},
                                    {"TunnelServerPort", x.TunnelServerPort},
                                    {"P2PServerPort", x.P2PServerPort},
                                    {"PrivToken", x.PrivToken},
                                    {"SecondToken", x.SecondToken},
                                    {"ConnectNum", x.ConnectNum},
                                    {"MaxConnectNum", x.MaxConnectNum},
                                    {"Remark", x.Remark},
                                    {"Status", x.Status},
                                    {"Global", x.Global},
                                    {"IsBelong", x.IsBelong}});
        }
        const auto lt = core::Settings().Get(&core::TotalAllData::LocalTunnelServer);
        c.Json(200, Json{{"errCode", o.code},
                         {"errMsg", o.msg},
                         {"data", data},
                         {"tips", ""},
                         {"peerPort", lt.ListenPort},
                         {"peerSwitch", lt.Switch},
                         {"peerStatus", lt.Status}});
    });

    api.GET("/heartbeat", [r](Context& c) {
        const auto pn = c.request.Query("pn");
        const auto sn = c.request.Query("sn");
        const auto ks = c.request.Query("ks");
        qvlog::Debug("heartbeat from {}: pn:{} sn:{}", Requester(c), pn, sn);
        if (pn.empty()) return (void)Refused(c, "name is null");
        if (ks.empty()) return (void)Refused(c, "keys is null");
        Answer(c, r->DataHeartbeat(pn, sn, ks));
    });

    api.GET("/official-ip", [r](Context& c) {
        const auto ip = c.request.Query("officialIP");
        const auto name = c.request.Query("name");
        const auto keys = c.request.Query("keys");
        const std::string flag = c.request.Query("flag") == "off" ? "off" : "on";
        qvlog::Info("official-ip name:{} officialIP:{} flag:{}", name, ip, flag);
        if (ip.empty()) return (void)Refused(c, "officialIP is null");
        if (name.empty()) return (void)Refused(c, "name is null");
        if (keys.empty()) return (void)Refused(c, "keys is null");
        Answer(c, r->DataProcessOfficialIP(name, ip, keys, flag));
    });

    api.POST("/select-server", [r](Context& c) {
        const auto pn = c.PostForm("pn");
        const auto sn = c.PostForm("sn");
        const auto ks = c.PostForm("ks");
        qvlog::Debug("select-server from {}: pn:{} sn:{}", Requester(c), pn, sn);
        if (pn.empty()) return (void)Refused(c, "privName is null");
        if (sn.empty()) return (void)Refused(c, "selectName is null");
        if (ks.empty()) return (void)Refused(c, "keys is null");
        Answer(c, r->DataSelectServer(pn, sn, ks));
    });

    api.POST("/unselect-server", [r](Context& c) {
        const auto pn = c.PostForm("pn");
        const auto sn = c.PostForm("sn");
        const auto ks = c.PostForm("ks");
        qvlog::Debug("unselect-server from {}: pn:{} sn:{}", Requester(c), pn, sn);
        if (pn.empty()) return (void)Refused(c, "name is null");
        if (sn.empty()) return (void)Refused(c, "selectName is null");
        if (ks.empty()) return (void)Refused(c, "keys is null");
        Answer(c, r->DataUnSelectServer(pn, sn, ks));
    });
    return engine;
}

bool StartBrServer(std::int64_t port) {
    std::shared_ptr<web::Server> server;
    {
        std::lock_guard lock(brServerLock);
        if (web::brServerRunning.load()) return true;
        web::ServerOptions options;
        options.workers = 16;
        server = std::make_shared<web::Server>(options);
        web::ListenerOptions lo;
        lo.port = static_cast<std::uint16_t>(port);
        lo.engine = InitRouter(Records());
        qvlog::Info("start brserver :{}", port);
        if (auto p = server->Listen(lo); !p) {
            qvlog::Error("listen failed: {}", p.error().message);
            return false;
        }
        server_ = server;
        web::brServerRunning = true;
    }
    server->Start();
    server->Wait();
    std::lock_guard lock(brServerLock);
    if (server_ == server) {  // not stopped by StopBrServer
        server_.reset();
        web::brServerRunning = false;
        return false;
    }
    return true;
}

bool StopBrServer() {
    std::shared_ptr<web::Server> server;
    {
        std::lock_guard lock(brServerLock);
        if (!web::brServerRunning.load()) return true;
        qvlog::Debug("***********StopBrSerive*************");
        if (!server_) {
            qvlog::Info("BrServerSrv is null");
            return true;
        }
        server = server_;
    }
    auto done = std::async(std::launch::async, [server] { server->Stop(); });
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        qvlog::Error("brservice stop error:{}", "deadline exceeded");
        return false;
    }
    std::lock_guard lock(brServerLock);
    server_.reset();
    web::brServerRunning = false;
    qvlog::Info("brservice stop success");
    return true;
}

void InitBrServer(std::stop_token stop) {
    std::jthread sweep([](std::stop_token st) {
        Records().StartHBProcess(ProcessRelayTimings().registrySweep, st);
    });
    std::stop_callback stopSweep(stop, [&] { sweep.request_stop(); });
    auto cfg = core::Settings().Get(&core::TotalAllData::BRServer);
    if (cfg.Status) {
        std::int64_t port = cfg.Port;
        if (port < 1 || port > 65535) {
            qvlog::Error("port {} Invalid， set 9900 ", port);
            port = 9900;
        }
        while (core::PortUse(port)) {
            ++port;
            if (port > 65535) {
                qvlog::Error("no free port for the relay registry");
                std::exit(1);
            }
            qvlog::Warning("Try webPort {}", port);
        }
        if (port != cfg.Port) {
            std::lock_guard lock(brServerLock);
            auto s = core::Settings().Update(&core::TotalAllData::BRServer,
                                             [&](core::BrServerConfig& b) { b.Port = port; });
            if (!s) {
                qvlog::Error("UpdateDBByOne err:{}", s.error().message);
                port = cfg.Port;
            }
        }
        std::thread([port] { StartBrServer(port); }).detach();
    }
    sweep.join();
}

namespace {

std::optional<bool> Admit(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::RenderLoginPage(c);
        return std::nullopt;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return std::nullopt;
    }
    return true;
}

void UpdateBrServerService(Context& c) {
    if (!Admit(c)) return;
    const auto stored = core::Settings().Get(&core::TotalAllData::BRServer);
    std::int64_t port = stored.Port;
    if (const auto text = c.PostForm("BrServerServicePort"); !text.empty()) {
        auto check = core::CheckPortInvaildString(text);
        if (check.failed) return web::ReplyJson(c, 1, check.message);
        port = check.port;
    }
    const auto inUse = fmt::format("address already in use({})", port);
    if (web::brServerRunning.load()) {
        if (port != stored.Port) {
            if (core::PortUse(port)) return web::ReplyJson(c, 1, inUse);
            StopBrServer();
        }
    } else if (core::PortUse(port)) {
        return web::ReplyJson(c, 1, inUse);
    }
    const auto token = c.PostForm("BrServerServiceToken");
    if (token.size() < 10 || token.size() > 20)
        return web::ReplyJson(c, 1, fmt::format("token({}) is error(length 10-20)", token));
    if (!web::brServerRunning.load()) {
        std::thread([port] { StartBrServer(port); }).detach();
        platform::SystemClock().SleepFor(ProcessRelayTimings().brServerStartWait);
    }
    if (!web::brServerRunning.load()) return web::ReplyJson(c, 1, "failed");
    Status s;
    {
        std::lock_guard lock(brServerLock);
        s = core::Settings().Update(&core::TotalAllData::BRServer, [&](core::BrServerConfig& b) {
            b.Port = port;
            b.Token = token;
            b.Status = true;
        });
    }
    if (!s) return web::ReplyJson(c, 1, s.error().message);
    web::ReplyJson(c, 0, "success");
}

void StopBrServerService(Context& c) {
    if (!Admit(c)) return;
    const bool wasRunning = web::brServerRunning.load();
    if (wasRunning) {
        StopBrServer();
        if (web::brServerRunning.load()) return web::ReplyJson(c, 1, "failed");
    }
    Status s;
    {
        std::lock_guard lock(brServerLock);
        s = core::Settings().Update(&core::TotalAllData::BRServer,
                                    [](core::BrServerConfig& b) { b.Status = false; });
    }
    if (!s) return web::ReplyJson(c, 1, s.error().message);
    if (!wasRunning) return web::ReplyJson(c, 1, "already stop");
    web::ReplyJson(c, 0, "success");
}

const web::HandlerRegistrar update("UpdateBrServerService", UpdateBrServerService);
const web::HandlerRegistrar stopHandler("StopBrServerService", StopBrServerService);
const core::StartStepRegistrar startStep("InitBrServer", InitBrServer);

}  // namespace

}  // namespace qvhub::relay::brserver
