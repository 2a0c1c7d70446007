// The mapping server and one mapping client of the service in one process, with the pipe's
// flags chosen on the command line, for bench/relay_pipe.py:
//   relay_pipe_host CONTROL_PORT PUBLIC_PORT TARGET_PORT plain|gzip|encrypted|both
// Prints "ready" once the public port forwards to the target; runs until SIGTERM. Server
// and client each have one network thread, as in two installations.

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/normalise.h"
#include "core/settings_store.h"
#include "relay/mapping_client.h"
#include "relay/mapping_server.h"
#include "relay/relay_io.h"
#include "relay/relay_timings.h"
#include "relay/selected_server.h"

namespace {

using namespace qvhub;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "benchT0ken1";

int Usage() {
    std::fprintf(stderr,
                 "usage: relay_pipe_host CONTROL_PORT PUBLIC_PORT TARGET_PORT "
                 "plain|gzip|encrypted|both\n");
    return 2;
}

int Run(int argc, char** argv) {
    if (argc != 5) return Usage();
    const long control = std::atol(argv[1]), published = std::atol(argv[2]),
               target = std::atol(argv[3]);
    const std::string_view mode = argv[4];
    if (mode != "plain" && mode != "gzip" && mode != "encrypted" && mode != "both")
        return Usage();

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    core::qvlog::InitLog("console", "", "error", 0);  // standard output carries "ready"
    core::WithMappingPorts([&](core::MappingPorts& m) {
        m.allowed = core::ParsePortTable(std::to_string(published));
        m.next = published;
    });
    // The server has a network thread of its own, as it has in the relaying installation;
    // the client runs on the relay's thread, as in the publishing one.
    boost::asio::io_context serverIo(1);
    auto serverWork = boost::asio::make_work_guard(serverIo);
    std::thread([&serverIo] { serverIo.run(); }).detach();
    relay::MappingService server(serverIo.get_executor(), relay::RelayTimings{},
                                 [] { return std::string(kToken); });
    if (auto s = server.Start("127.0.0.1", control); !s) {
        std::fprintf(stderr, "mapping server: %s\n", s.error().message.c_str());
        return 1;
    }
    core::Settings().Mutate([&](core::TotalAllData& d) {
        d.SelectServer.Name = "bench";
        d.SelectServer.IP = "127.0.0.1";
        d.SelectServer.Port = control;
        d.SelectServer.Token = std::string(kToken);
    });
    relay::serverSelected = true;

    namespace client = relay::client;
    if (auto a = client::InitMappingAddr("bench", "127.0.0.1", target, published, true);
        a.code != 0) {
        std::fprintf(stderr, "entry: %s\n", a.msg.c_str());
        return 1;
    }
    client::ClientPtr entry;
    {
        std::lock_guard lock(client::MappingClientsLock());
        entry = client::MappingClients().at("bench");
        entry->conf.FlagEncryption = mode == "encrypted" || mode == "both";
        entry->conf.FlagGzip = mode == "gzip" || mode == "both";
    }
    client::StartControl(entry);
    const std::string running = "success(mappingport:" + std::to_string(published) + ")";
    for (int i = 0; client::FailedMsg(*entry) != running; ++i) {
        if (i == 200) {
            std::fprintf(stderr, "entry: %s\n", client::FailedMsg(*entry).c_str());
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::_Exit(0);  // the relay thread holds open pipes; nothing is left to save
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
