// The real web engine and route tables with the share visitor's handler on a clock the
// tests move, over the links of conf/shareLink.data in its program directory. Test routes:
// "/test/clock?advance=<seconds>" moves the clock; "/test/visit?shareID=&path=&writes="
// runs the visitor check and the owner's gate and answers the path the visitor reached.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/service_config.h"
#include "core/settings_store.h"
#include "files/path_gate.h"
#include "files/share_visitor.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/server.h"

namespace {

using namespace qvhub;
using namespace qvhub::web;

int Run(int argc, char** argv) {
    platform::PrepareProcessLimits();
    std::uint16_t httpPort = 0;
    std::int64_t clockStart = 1'700'000'000;
    std::string owner, grant;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--port") {
            httpPort = static_cast<std::uint16_t>(std::stoi(value));
        } else if (key == "--clock") {
            clockStart = std::stoll(value);
        } else if (key == "--owner") {
            owner = value;
        } else if (key == "--grant") {
            grant = value;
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
    auto config = core::LoadServiceConfig(core::kServiceConfigFile);
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        return 1;
    }
    core::SetServiceConfig(std::move(*config));
    core::Settings().Mutate([&](core::TotalAllData& d) {
        core::UserInfo u;
        u.Username = owner;
        core::DirentPermisson g;
        g.Dir = grant;
        u.LocalDir.push_back(g);
        d.UserInfo.push_back(u);
        return 0;
    });

    static platform::FakeClock clock{platform::Clock::WallTime(std::chrono::seconds(clockStart))};
    static files::ShareLinkStore links(clock);
    links.Load({*dir / "conf" / files::kShareLinkFile, "shareLink", false});
    static files::PasswordThrottle throttle(clock);
    static files::ShareAccess access(links, clock, throttle);

    HandlerRegistry registry;
    (void)registry.Register("AuthShareLink", [](Context& c) { access.AuthShareLink(c); });
    RouteHooks hooks = BindRouteTables(registry);
    hooks.apiRoutes = [tables = hooks.apiRoutes](Engine& e) {
        tables(e);
        e.GET("/test/clock", [](Context& c) {
            clock.Advance(std::chrono::seconds(std::stoll(c.request.Query("advance"))));
            c.Json(200, {{"now", std::chrono::duration_cast<std::chrono::seconds>(
                                     clock.Now().time_since_epoch())
                                     .count()}});
        });
        e.GET("/test/visit", [](Context& c) {
            const bool writes = c.request.Query("writes") == "1";
            auto v = access.CheckShareVisitor(c, c.request.Query("shareID"),
                                              c.request.Query("path"), writes);
            if (!v) return files::ReplyVisitorRefusal(c, v.error());
            auto gated = files::VisitorPath(*v, writes ? files::kOpUpload : files::kOpGet);
            if (!gated) return ReplyJson(c, gated.error().code, gated.error().message);
            ReplySuccess(c, {{"path", gated->Path()}});
        });
    };
    WebOptions web;
    web.programDir = *dir;
    auto engine = InitRouter(web, hooks);
    if (!engine) {
        fmt::print(stderr, "{}\n", engine.error());
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ServerOptions server;
    server.tempDir = *dir / "tmpStorage";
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
    srv.Start();
    fmt::print("listening http={} https=0\n", *port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    srv.Stop();
    // As the service ends: no static destructor runs under a thread still running.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
