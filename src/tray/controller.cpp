#include "tray/controller.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.h"
#include "core/processes.h"

namespace qvhub::tray {
namespace {

namespace qvlog = core::qvlog;
using namespace std::chrono_literals;

}  // namespace

Controller::Controller(std::filesystem::path programDir, platform::Clock& clock,
                       ProgramNames names)
    : programDir_(std::move(programDir)), clock_(clock), names_(std::move(names)),
      web_(programDir_) {}

Controller::~Controller() {
    StopTasks();
}

void Controller::StopTasks() {
    for (auto* t : {&monitor_, &poll_}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    std::lock_guard lock(runsMutex_);
    runs_.clear();
}

std::filesystem::path Controller::ServicePath() const {
    return programDir_ / names_.service;
}

void Controller::Log(std::string_view level, std::string_view message) {
    if (level == "info")
        qvlog::Info("{}", message);
    else if (level == "debug")
        qvlog::Debug("{}", message);
    else if (level == "error")
        qvlog::Error("{}", message);
    else
        qvlog::Warning("{}", message);
    std::string line(message);
    line += "\r\n";
    lines_.Push(std::move(line));
}

bool Controller::LoadWebConf() {
    return web_.Load();
}

void Controller::StopByName(const std::string& name) {
    if (name == names_.rclone) {
        // Only the mounts of this installation, never a user's own rclone job.
        auto ini = (programDir_.empty() ? std::filesystem::path("conf/qvmount.ini")
                                        : programDir_ / "conf/qvmount.ini")
                       .string();
        (void)tray::StopService(name, {"--config", ini});
        return;
    }
    (void)tray::StopService(name);
}

void Controller::StopAllService() {
    for (const auto* name : {&names_.daemon, &names_.service, &names_.dav, &names_.rclone})
        StopByName(*name);
}

void Controller::StartMonitor(TrayView& view) {
    monitor_ = std::jthread([this, &view](std::stop_token stop) { RunMonitor(stop, view); });
}

void Controller::RunMonitor(std::stop_token stop, TrayView& view) {
    poll_ = std::jthread([this, &view](std::stop_token s) { RunStatusPoll(s, view); });
    const auto servicePath = ServicePath().string();
    while (!stop.stop_requested()) {
        if (!keepServiceRunning_.load()) {
            if (!clock_.SleepFor(1s, stop)) return;
            continue;
        }
        if (core::IsExeRuning(names_.service)) {
            // Compared as files, so arguments or a relative start from our directory
            // still count as ours.
            if (auto found = GetExecNamePath(names_.service); found && found->path != servicePath) {
                StopAllService();
                Log("info", fmt::format("检测到其他qvhub服务:pid={}, path={}, servicePath={}\n",
                                        found->pid, found->path, servicePath));
                Log("info", "自动停止其他qvhub服务");
            }
        } else if (keepServiceRunning_.load()) {
            AutostartService(stop, view);
        }
        if (!clock_.SleepFor(5s, stop)) return;
    }
}

void Controller::RunStatusPoll(std::stop_token stop, TrayView& view) {
    while (clock_.SleepFor(1s, stop)) {
        const auto state = GetExePid(names_.service);
        view.UpdateStatus(state.running, state.pid);
        view.UpdateServiceStatus(state.running);
    }
}

std::string Controller::StartServiceNow(std::stop_token stop) {
    std::unique_ptr<ServiceRun> run;
    auto result = ExeStartService(
        names_.service, ServicePath(), clock_, stop,
        [this](std::string_view level, std::string_view line) { Log(level, line); }, run);
    if (run) {
        std::lock_guard lock(runsMutex_);
        std::erase_if(runs_, [](const auto& r) { return r->Finished(); });
        runs_.push_back(std::move(run));
    }
    return result;
}

void Controller::AutostartService(std::stop_token stop, TrayView& view) {
    Log("info", "检测到服务停止，尝试自动启动...");
    const auto result = StartServiceNow(stop);
    if (!result.empty()) qvlog::Warning("自动启动返回消息: {}", result);
    Log("info", names_.service + "程序");
    if (!keepServiceRunning_.load()) return;
    if (!clock_.SleepFor(1s, stop)) return;
    if (core::IsExeRuning(names_.service)) {
        view.UpdateServiceStatus(true);
        LoadWebConf();
    } else {
        view.UpdateServiceStatus(false);
    }
}

bool Controller::StartService(TrayView& view, bool fromMenu) {
    // The monitor does the start itself; this only waits to report it.
    keepServiceRunning_.store(true);
    clock_.SleepFor(2s);
    if (core::IsExeRuning(names_.service)) {
        if (fromMenu) LoadWebConf();
        view.UpdateServiceStatus(true);
        Log("info", "服务启动成功");
        return true;
    }
    Log("error", "服务启动失败");
    return false;
}

bool Controller::StopService(TrayView& view) {
    keepServiceRunning_.store(false);
    StopAllService();
    clock_.SleepFor(1s);
    if (core::IsExeRuning(names_.service)) {
        Log("error", "服务停止失败");
        return false;
    }
    view.UpdateServiceStatus(false);
    Log("info", "服务停止成功");
    return true;
}

ResetOutcome Controller::ResetPassword(bool confirmed) {
    if (!confirmed) {
        Log("info", "用户取消重置密码操作");
        return {true, {}};
    }
    Log("info", "开始执行密码重置...");
    auto run = RunReset(ServicePath());
    if (!run.result) {
        Log("error", fmt::format("重置密码失败: {}", run.result.error()));
        Log("info", "命令输出: " + run.output);
        return {false, run.result};
    }
    Log("info", "密码重置成功");
    Log("info", "命令输出: " + run.output);
    return {false, {}};
}

void Controller::StartSignalTask() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_ = std::jthread([this, set] {
        std::fputs("按下 Ctrl+C 来退出.\n", stdout);
        std::fflush(stdout);
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        std::fputs("接收到 Ctrl+C 信号，程序退出.\n", stdout);
        std::fflush(stdout);
        // The process ends right after; the monitor must not start the service meanwhile.
        keepServiceRunning_.store(false);
        StopAllService();
        std::_Exit(1);
    });
    signal_.detach();
}

}  // namespace qvhub::tray
