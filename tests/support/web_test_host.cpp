// Runs the real web engine with the frame's route set-up from its program directory,
// plus a few routes that only the system tests use.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "relay/data_center.h"
#include "relay/mapping_entries.h"
#include "relay/selected_server.h"
#include "relay/tunnel_retry.h"
#include "service/init_config.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/server.h"
#include "platform/memory.h"

namespace {

using namespace qvhub;
using namespace qvhub::web;

// Bytes the streaming route has handed to the engine so far (the back-pressure test).
std::atomic<std::uint64_t> streamed{0};

// Streams n pieces of size bytes each ("0123456789" repeated); length=1 announces the
// length, fail=K cuts the reply after K pieces.
void StreamRoute(Context& c) {
    const auto n = std::stoull(c.request.Query("n"));
    const auto size = std::stoull(c.request.Query("size"));
    const auto fail = c.request.QueryValue("fail");
    streamed = 0;
    c.reply.SetHeader("Content-Type", "application/octet-stream");
    std::optional<std::uint64_t> length;
    if (c.request.Query("length") == "1") length = n * size;
    if (!c.BeginStream(200, length)) return;
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>('0' + i % 10);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (fail && i == std::stoull(*fail)) {
            c.FailStream();
            return;
        }
        if (!c.StreamWrite(piece)) return;
        streamed += piece.size();
    }
}

void TestRoutes(Engine& e) {
    e.GET("/test/stream", StreamRoute);
    e.HandleNonBlocking("GET", "/test/streamed",
                        [](Context& c) { c.String(200, std::to_string(streamed.load())); });
    // On a network thread it hands the request over; a worker answers it from the start.
    e.HandleNonBlocking("GET", "/test/handover", [](Context& c) {
        if (c.OnNetworkThread()) {
            c.reply.SetHeader("X-Network-Thread", "yes");
            return c.HandOver();
        }
        c.String(200, "worker");
    });
    e.GET("/test/panic", [](Context&) -> void { throw std::runtime_error("boom"); });
    e.GET("/test/slow", [](Context& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.request.Query("ms"))));
        c.String(200, "slow done");
    });
    e.POST("/test/upload", [](Context& c) {
        auto form = c.Multipart();
        if (!form) {
            c.Json(400, {{"error", form.error().message}});
            return;
        }
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& f : (*form)->files)
            files.push_back({{"field", f.field}, {"fileName", f.fileName}, {"size", f.size}});
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (const auto& v : (*form)->values)
            values[v.name] = v.value;
        c.Json(200, {{"values", values}, {"files", files}});
    });
    // The engine's streamed bodies; the other routes take small ones.
    e.SetBodyClass("POST", "/test/upload", BodyClass::Open);
    e.POST("/test/form", [](Context& c) {
        c.Json(200, {{"name", c.PostForm("name")}, {"q", c.FormValue("q")}});
    });
    e.PUT("/test/body", [](Context& c) {
        std::uint64_t total = 0;
        char buf[64 * 1024];
        while (true) {
            auto n = c.Body().Read(buf);
            if (!n) {
                c.String(400, n.error().message);
                return;
            }
            if (*n == 0) break;
            total += *n;
        }
        c.Json(200, {{"size", total}});
    });
    e.SetBodyClass("PUT", "/test/body", BodyClass::Open);
    e.GET("/test/session/set", [](Context& c) {
        c.CookieSession().Set(SessionUserKey(), c.request.Query("name"));
        c.CookieSession().Save();
        c.Json(200, {{"errCode", 0}, {"errMsg", "success"}});
    });
    e.GET("/test/session/get", [](Context& c) {
        c.Json(200, {{"user", c.CookieSession().Get(SessionUserKey()).value_or("")}});
    });
    // An in-memory reply that never blocks: served on the network thread.
    e.HandleNonBlocking("GET", "/test/json", [](Context& c) {
        nlohmann::ordered_json j;
        j["errCode"] = 0;
        j["errMsg"] = "success";
        j["zeta"] = 1;
        j["alpha"] = 2;
        c.Json(200, j);
    });
    e.GET("/test/page", [](Context& c) {
        c.Html(200, "login.html", {{"productName", c.request.Query("title")}, {"username", "u"}});
    });
    e.Handle("PROPFIND", "/test/any", [](Context& c) { c.String(207, c.request.method); });
    e.GET("/test/params/*t", [](Context& c) { c.String(200, "t=" + c.request.Param("t")); });
    e.GET("/home", [](Context& c) { c.String(200, "home page"); });
}

// An installation's own routes (settings loaded, every module's handlers bound) plus the
// selection of a relay server as the data-centre client records it: the record, the flag,
// then the start of the entries that are switched on.
void InstallationTestRoutes(Engine& e) {
    e.POST("/test/select-server", [](Context& c) {
        core::SelectServer pick;
        pick.Index = 1;
        pick.Name = c.PostForm("name");
        pick.IP = c.PostForm("ip");
        pick.Port = std::stoll(c.PostForm("port"));
        pick.Token = c.PostForm("token");
        auto s = core::Settings().Update(&core::TotalAllData::SelectServer,
                                         [&](core::SelectServer& t) { t = pick; });
        if (!s) {
            ReplyFail(c, s.error().message);
            return;
        }
        relay::serverSelected = true;
        // init=0 records the selection only, as a later re-selection would find it.
        if (c.PostForm("init") == "0") {
            ReplySuccess(c);
            return;
        }
        const auto a = relay::client::InitAllMapping();
        ReplyJson(c, a.code, a.msg);
    });
    e.POST("/test/periodic-check", [](Context& c) {
        relay::client::PeroidCheckAllMapping();
        ReplySuccess(c);
    });
    // The data-centre client: its start, its state and its operations.
    namespace dc = relay::dataserver;
    auto answer = [](Context& c, const Status& s) {
        if (s) return ReplySuccess(c);
        ReplyFail(c, s.error().message);
    };
    e.POST("/test/dc/init", [](Context& c) {
        dc::InitDataCenter({});
        ReplySuccess(c);
    });
    e.GET("/test/dc/state", [](Context& c) {
        auto& d = dc::DataServer();
        ReplySuccess(c, {{"machineID", d.MachineID()},
                         {"registered", d.Registered()},
                         {"heartbeatOK", d.HeartbeatOK()},
                         {"serverSelected", relay::serverSelected.load()},
                         {"hasKey", !d.RegistryKey().empty()},
                         {"tunnelRetryCount", relay::tunnelRetryCount.load()}});
    });
    e.POST("/test/dc/tunnel-retry", [](Context& c) {
        relay::tunnelRetryCount = 0;
        ReplySuccess(c);
    });
    e.GET("/test/dc/list", [](Context& c) {
        auto body = dc::GetServerList(c.request.Query("mode"), c.request.Query("sn"));
        if (!body) return ReplyFail(c, body.error().message);
        ReplySuccess(c, {{"body", *body}});
    });
    e.POST("/test/dc/select",
           [answer](Context& c) { answer(c, dc::SelectServer(c.PostForm("name"))); });
    e.POST("/test/dc/unselect",
           [answer](Context& c) { answer(c, dc::UnSelectServer(c.PostForm("force") == "1")); });
    e.POST("/test/dc/update", [answer](Context& c) { answer(c, dc::UpdateLocalServer(true)); });
    // Closes or opens the link; then=update pushes the record at once after opening it.
    e.POST("/test/dc/link", [answer](Context& c) {
        const bool close = c.PostForm("close") == "1";
        auto s = core::Settings().Update(&core::TotalAllData::SelectServer,
                                         [&](core::SelectServer& t) { t.IsClose = close; });
        if (s && c.PostForm("then") == "update") s = dc::UpdateLocalServer(true);
        answer(c, s);
    });
}

int Run(int argc, char** argv) {
    platform::PrepareProcessLimits();
    WebOptions web;
    ServerOptions server;
    std::uint16_t httpPort = 0, httpsPort = 0;
    bool https = false;
    bool installation = false;
    std::string logFile;  // the service log with request lines; standard output without
    for (int i = 1; i < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--installation") {
            installation = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[i + 1];
        if (key == "--port") {
            httpPort = static_cast<std::uint16_t>(std::stoi(value));
        } else if (key == "--https-port") {
            httpsPort = static_cast<std::uint16_t>(std::stoi(value));
            https = true;
        } else if (key == "--secure-path") {
            web.securePath = value;
        } else if (key == "--header-timeout") {
            server.headerTimeout = std::chrono::seconds(std::stoi(value));
        } else if (key == "--idle-timeout") {
            server.idleTimeout = std::chrono::seconds(std::stoi(value));
        } else if (key == "--workers") {
            server.workers = static_cast<unsigned>(std::stoi(value));
        } else if (key == "--io-threads") {
            server.ioThreads = static_cast<unsigned>(std::stoi(value));
        } else if (key == "--log-file") {
            logFile = value;
        } else {
            fmt::print(stderr, "unknown option {}\n", key);
            return 2;
        }
    }

    auto dir = platform::EnterProgramDir();
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (!logFile.empty()) core::qvlog::InitLog("file", logFile, "info", 1);
    auto config = core::LoadServiceConfig(core::kServiceConfigFile);
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        return 1;
    }
    web.corsOrigins = config->corsOrigins;
    core::SetServiceConfig(std::move(*config));
    web.programDir = *dir;
    server.tempDir = *dir / "tmpStorage";

    RouteHooks hooks;
    if (installation) {
        if (!service::InitConfig(*dir)) return 1;
        if (auto s = core::RunMappingConfLoaders(); !s) {
            fmt::print(stderr, "{}\n", s.error());
            return 1;
        }
        hooks = BindRouteTables();
        hooks.apiRoutes = [bound = hooks.apiRoutes](Engine& e) {
            bound(e);
            InstallationTestRoutes(e);
        };
    } else {
        hooks.pagesUpToLogin = [](Engine& e) {
            e.POST("/login", [](Context& c) { c.String(200, "login post"); });
        };
        hooks.loginGet = [](Context& c) { c.String(200, "login page"); };
        hooks.apiRoutes = TestRoutes;
    }
    auto engine = InitRouter(web, hooks);
    if (!engine) {
        fmt::print(stderr, "{}\n", engine.error());
        return 1;
    }

    // SIGTERM and SIGINT end the host; every thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Server srv(server);
    ListenerOptions plain;
    plain.address = "127.0.0.1";
    plain.port = httpPort;
    plain.engine = *engine;
    auto port = srv.Listen(plain);
    if (!port) {
        fmt::print(stderr, "{}\n", port.error());
        return 1;
    }
    std::uint16_t tlsPort = 0;
    if (https) {
        ListenerOptions secure = plain;
        secure.port = httpsPort;
        secure.tls = true;
        secure.certFile = "conf/cert.pem";
        secure.keyFile = "conf/key.pem";
        auto p = srv.Listen(secure);
        if (!p) {
            fmt::print(stderr, "{}\n", p.error());
            return 1;
        }
        tlsPort = *p;
    }
    srv.Start();
    fmt::print("listening http={} https={} useStaticFile={} secureEntry={}\n", *port, tlsPort,
               useStaticFile.load(), secureEntryActive.load());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    srv.Stop();
    // As the service ends: the threads that the start left running (the data-centre
    // heartbeat, the relay's network thread, loops) still use the process's statics, so
    // their destructors must not run under them.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    qvhub::platform::LimitAllocatorArenas();
    return Run(argc, argv);
}
