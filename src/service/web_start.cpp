#include "service/web_start.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/config_file.h"
#include "core/log.h"
#include "core/ports.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "service/start_task.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/server.h"

namespace qvhub::service {
namespace {

namespace qvlog = core::qvlog;
namespace userlog = core::userlog;

constexpr std::int64_t kDefaultWebPort = 8866;

void PrintLine(const std::string& text) {
    fmt::print("{}\n", text);
    std::fflush(stdout);
}

[[noreturn]] void ExitWith(const std::filesystem::path& programDir, int code) {
    userlog::SaveUserLogBeforeExit(programDir / "conf");
    EndProcess(code);
}

// The HTTP port as it stands in the live record; a failed save puts the copy back.
void SaveWebPort(std::int64_t port) {
    auto s = core::Settings().Update(&core::TotalAllData::BasicData,
                                     [&](core::BasicData& b) { b.WebPort = port; });
    if (!s) qvlog::Error("UpdateDBByOne BasicData error:{}", s.error());
}

// A listener that cannot listen or stops with an error ends the process with a code that
// says so.
[[noreturn]] void ListenerFailed(const std::filesystem::path& programDir, bool tls,
                                 const std::string& address, const std::string& error) {
    userlog::SendUserLog(3, "null", "web {} server listen({}) failed({})", tls ? "https" : "http",
                         address, error);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ExitWith(programDir, 1);
}

std::filesystem::path TempDir(const std::filesystem::path& programDir, const std::string& setting) {
    if (!setting.empty()) return setting;
    return programDir / "tmpStorage";
}

}  // namespace

WebPortCheck CheckWebPort(core::BasicData& basic, bool firstStart,
                          const std::function<bool(std::int64_t)>& portUse) {
    WebPortCheck out;
    if (basic.WebPort < 1 || basic.WebPort > 65535) {
        qvlog::Error("WebPort {} Invalid， set {} ", basic.WebPort, kDefaultWebPort);
        basic.WebPort = kDefaultWebPort;
        out.changed = true;
    }
    if (!portUse(basic.WebPort)) return out;
    if (!firstStart) {
        const auto text = fmt::format("web http port({}) address already in use", basic.WebPort);
        PrintLine(text);
        userlog::SendUserLog(3, "null", "{}", text);
        out.exit = true;
        return out;
    }
    for (;;) {
        ++basic.WebPort;
        PrintLine(fmt::format("Try webPort {}", basic.WebPort));
        qvlog::Warning("Try webPort {}", basic.WebPort);
        if (basic.WebPort > 65535) {
            basic.WebPort = kDefaultWebPort;
            out.exit = true;
            return out;
        }
        if (!portUse(basic.WebPort)) {
            out.changed = true;
            return out;
        }
    }
}

void StartWebServer(const std::filesystem::path& programDir) {
    auto basic = core::Settings().Get(&core::TotalAllData::BasicData);

    web::WebOptions options;
    options.programDir = programDir;
    options.securePath = basic.SecurePath;
    options.corsOrigins = core::GetServiceConfig()->corsOrigins;
    auto engine = web::InitRouter(options, web::BindRouteTables());
    if (!engine) {
        qvlog::Error("{}", engine.error());
        ExitWith(programDir, 1);
    }

    const auto check = CheckWebPort(basic, core::ConfigFileMissing(),
                                    [](std::int64_t port) { return core::PortUse(port); });
    if (check.exit) {
        SaveWebPort(basic.WebPort);
        ExitWith(programDir, 1);
    }
    web::webHttpPort = basic.WebPort;
    web::webHttpsPort = basic.HttpsWebPort;
    if (check.changed) {
        auto s = core::Settings().Update(&core::TotalAllData::BasicData,
                                         [&](core::BasicData& b) { b.WebPort = basic.WebPort; });
        if (!s) {
            qvlog::Error("UpdateDBByOne BasicData error:{}", s.error());
            return;
        }
    }
    if (!basic.WebSwitch && !basic.HttpsWebSwitch) return;

    web::ServerOptions serverOptions;
    serverOptions.tempDir = TempDir(programDir, basic.TmpStorage);
    serverOptions.tempDirNow = [programDir] {
        return TempDir(programDir, core::Settings().Read([](const core::TotalAllData& live) {
                   return live.BasicData.TmpStorage;
               })).string();
    };
    // Serves until the process ends; never destroyed, so no exit waits for it.
    auto* server = new web::Server(serverOptions);
    const auto httpsAddress = fmt::format(":{}", basic.HttpsWebPort);
    server->OnListenerError([programDir, httpsAddress](const std::string& address, const Error& e) {
        ListenerFailed(programDir, address == httpsAddress, address, e.message);
    });

    if (basic.WebSwitch) {
        const auto address = fmt::format(":{}", basic.WebPort);
        fmt::print("启动 http 页面端口号为 {}\n", address);
        std::fflush(stdout);
        qvlog::Info("启动 http 页面端口号为 {}", address);
        web::ListenerOptions lo;
        lo.port = static_cast<std::uint16_t>(basic.WebPort);
        lo.engine = *engine;
        if (auto p = server->Listen(lo); !p)
            ListenerFailed(programDir, false, address, p.error().message);
    }
    if (basic.HttpsWebSwitch) {
        const auto address = fmt::format(":{}", basic.HttpsWebPort);
        qvlog::Info("start https web {}", address);
        const auto files = core::GetCertKeyPath();
        if (!files.status) {
            qvlog::Error("{}, exiting...", files.status.error());
            ExitWith(programDir, 1);
        }
        web::ListenerOptions lo;
        lo.port = static_cast<std::uint16_t>(basic.HttpsWebPort);
        lo.engine = *engine;
        lo.tls = true;
        lo.certFile = files.cert;
        lo.keyFile = files.key;
        if (basic.HttpsWebPort < 1 || basic.HttpsWebPort > 65535)
            ListenerFailed(programDir, true, address, "invalid port");
        if (auto p = server->Listen(lo); !p)
            ListenerFailed(programDir, true, address, p.error().message);
    }
    server->Start();
}

}  // namespace qvhub::service
