// Serves the WebDAV handler over one folder, plain HTTP on 127.0.0.1 and without sign-in,
// until SIGTERM: the stand-in for the request gate in litmus runs and curl tables.
//   webdav_test_host --root DIR --port N [--prefix P]
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "web/engine.h"
#include "web/middleware.h"
#include "web/server.h"
#include "webdav/file_system.h"
#include "webdav/handler.h"
#include "webdav/lock_system.h"

int main(int argc, char** argv) {
    using namespace qvhub;
    std::string root, prefix;
    std::uint16_t port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--root") {
            root = value;
        } else if (key == "--port") {
            port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (key == "--prefix") {
            prefix = value;
        } else {
            fmt::print(stderr, "unknown option {}\n", key);
            return 2;
        }
    }
    if (root.empty()) {
        fmt::print(stderr, "usage: webdav_test_host --root DIR --port N [--prefix P]\n");
        return 2;
    }
    platform::PrepareProcessLimits();

    auto handler = std::make_shared<webdav::Handler>(
        std::make_shared<webdav::Dir>(root),
        std::shared_ptr<webdav::LockSystem>(webdav::NewMemLS()), prefix);
    auto engine = std::make_shared<web::Engine>();
    engine->Use(web::RequestLogger());
    engine->Use(web::Recovery());
    engine->NoRoute([handler](web::Context& c) { handler->ServeHTTP(c); }, false,
                    web::BodyClass::Open);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    web::Server srv;
    web::ListenerOptions lo;
    lo.address = "127.0.0.1";
    lo.port = port;
    lo.engine = engine;
    auto bound = srv.Listen(lo);
    if (!bound) {
        fmt::print(stderr, "{}\n", bound.error());
        return 1;
    }
    srv.Start();
    fmt::print("listening http={}\n", *bound);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    srv.Stop();
    // As the service ends: no static destructor runs under a thread still running.
    std::fflush(nullptr);
    std::_Exit(0);
}
