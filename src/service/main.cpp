#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "core/config_file.h"
#include "core/log.h"
#include "core/service_config.h"
#include "core/start_values.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "service/instance_lock.h"
#include "service/start_task.h"
#include "platform/memory.h"

namespace {

using namespace qvhub;
namespace qvlog = core::qvlog;

// The program's file name: what follows the last "/" or "\" of its path.
std::string ProgramName(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// conf/ holds secrets: created owner-only, then the deployment settings from it.
bool LoadDeploymentSettings() {
    ::mkdir("conf", 0700);
    auto config = core::LoadServiceConfig(core::kServiceConfigFile);
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        return false;
    }
    core::SetServiceConfig(std::move(*config));
    return true;
}

// An exception nobody catches ends the process; the reason goes to the service log (the
// log file once it is open), not only to standard error.
[[noreturn]] void LogAndAbort() {
    std::string why = "unknown";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            why = ex.what();
        } catch (...) {
        }
    } else {
        why = "no active exception";
    }
    qvlog::Error("fatal: terminate called: {}", why);
    std::fflush(stdout);
    std::abort();
}

int Run(int argc, char** argv) {
    std::set_terminate(LogAndAbort);
    platform::PrepareProcessLimits();
    // Fixed before anything else happens.
    core::StartupTimeUnix();
    core::OfficeFileToken();

    const std::string_view program = argc > 0 ? argv[0] : "";
    qvlog::Info("启动 {}程序，参数为:{})", program, argc);

    auto dir = platform::EnterProgramDir();
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--reset") {
        if (!LoadDeploymentSettings()) return 1;
        return service::ResetPassword(*dir);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--getWebAddr") {
        // Reads the file directly: neither the settings nor the log are set up here.
        fmt::print("webUrl={}\n", core::GetLoadWebConf(*dir));
        return 0;
    }
    if (!LoadDeploymentSettings()) return 1;

    // Held for the life of the process; the kernel lets go of it when the process ends.
    static service::InstanceLock lock{std::string(service::kInstanceLockFile)};
    if (argc >= 2 && std::string_view(argv[argc - 1]) == "--daemon") {
        qvlog::Info("Running as daemon");
        lock.TryLock();  // so a foreground start sees this one; never a reason to stop
        std::thread([d = *dir] { service::SubProcess(d); }).detach();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(10));
    }

    using Outcome = service::InstanceLock::Outcome;
    if (lock.TryLock() == Outcome::Busy) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (lock.TryLock() == Outcome::Busy) {
            const std::string name = ProgramName(program);
            qvlog::Error("{} 已经存在, 退出程序...", name);
            fmt::print("{} 已经存在, 退出程序...\n", name);
            std::fflush(stdout);
            return 0;
        }
    }
    service::SubProcess(*dir);
    qvlog::Info("main end...");
    service::EndProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    qvhub::platform::LimitAllocatorArenas();
    return Run(argc, argv);
}
