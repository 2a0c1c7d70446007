#include "service/start_task.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/settings_defaults.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "core/version.h"
#include "frame/accounts.h"
#include "service/init_config.h"
#include "service/instance_lock.h"
#include "service/web_start.h"

namespace qvhub::service {
namespace {

namespace qvlog = core::qvlog;

std::string StackTrace() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += '\n';
        out += names ? names[i] : fmt::format("{}", frames[i]);
    }
    std::free(names);
    return out;
}

[[noreturn]] void SleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(10));
}

core::StartHooks MakeStartHooks(const std::filesystem::path& programDir) {
    core::StartHooks hooks;
    hooks.tmpStorageSettings = [] {
        return core::Settings().Read([](const core::TotalAllData& s) {
            return core::TmpStorageSettings{s.BasicData.TmpStorage, s.BasicData.TmpStorageTime};
        });
    };
    hooks.sendUserLog = [](int level, std::string_view user, std::string_view text) {
        core::userlog::SendUserLog(level, user, "{}", text);
    };
    hooks.programDir = programDir;
    return hooks;
}

void RegisterCoreSteps(const std::filesystem::path& programDir) {
    auto s = core::GlobalStartSteps().Register(
        "LoadUserLogDB", [confDir = programDir / "conf"](std::stop_token) {
            core::userlog::LoadUserLogDB(confDir, [] {
                return static_cast<int>(core::Settings().Read(
                    [](const core::TotalAllData& d) { return d.LogData.UserLogDay; }));
            });
        });
    if (!s) qvlog::Error("register LoadUserLogDB: {}", s.error());
}

}  // namespace

void StartWebServerTask(const std::filesystem::path& programDir) {
    std::thread([programDir] { RunRecovered([&] { StartWebServer(programDir); }); }).detach();
}

void LoadMappingConf() {
    if (!core::RunMappingConfLoaders()) EndProcess(1);
}

bool RunRecovered(const std::function<void()>& f) {
    std::string failure;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    qvlog::Error("-----------{}---------------", core::serviceVersion);
    qvlog::Error("恢复运行：{}", failure);
    // One record a frame: a record is one line.
    const auto stack = StackTrace();
    std::size_t from = 0;
    for (bool first = true; from <= stack.size(); first = false) {
        auto end = stack.find('\n', from);
        if (end == std::string::npos) end = stack.size();
        const std::string_view frame(stack.data() + from, end - from);
        if (first)
            qvlog::Error("堆栈信息：{}", frame);
        else
            qvlog::Error("{}", frame);
        from = end + 1;
    }
    qvlog::Error("--------------------------");
    return false;
}

void SubProcess(const std::filesystem::path& programDir) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    RunRecovered([&] {
        if (!InitConfig(programDir)) EndProcess(1);
        LoadMappingConf();
        StartWebServerTask(programDir);
        RegisterCoreSteps(programDir);
        core::StartService(MakeStartHooks(programDir));
        SleepForever();
    });
}

int ResetPassword(const std::filesystem::path& programDir) {
    // A running service would overwrite the reset with its next save of its own copy.
    InstanceLock lock{programDir / kInstanceLockFile};
    if (lock.TryLock() == InstanceLock::Outcome::Busy) {
        fmt::print("重置超级管理员密码失败: 服务正在运行, 请先停止服务\n");
        std::fflush(stdout);
        return 0;
    }
    qvlog::InitLog("console", "", "error", 0);
    if (!InitConfig(programDir)) EndProcess(1);
    const std::string digest = core::DefaultAdminPasswordDigest();
    const std::string name = core::Settings().Get(&core::TotalAllData::BasicData).Username;
    std::string failure;
    if (auto s = core::Settings().Save(&core::TotalAllData::BasicData); !s) {
        failure = s.error().message;
    } else if (auto r = frame::UpdateSuperAdminUser(core::Settings(), name, digest); !r.ok()) {
        failure = r.message;
    }
    if (failure.empty())
        fmt::print("重置超级管理员:{} 密码成功\n", name);
    else
        fmt::print("重置超级管理员:{} 密码修改:{}\n", name, failure);
    std::fflush(stdout);
    return 0;
}

void EndProcess(int code) {
    core::userlog::StopUserLogTask();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qvhub::service
