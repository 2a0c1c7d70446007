#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tray/log_queue.h"
#include "tray/service_control.h"
#include "tray/web_conf.h"

namespace qvhub::tray {

// The programs the tray knows by name. Ending "all of them" goes daemon, service, dav,
// rclone, in this order.
struct ProgramNames {
    std::string tray = "qvhub";
    std::string daemon = "qvhub-daemon";
    std::string service = "qvhub-service";
    std::string dav = "qvdav";
    std::string rclone = "rclone";
};

// What the controller tells the user interface. Both calls may come from any thread;
// the interface hands them over to its own.
class TrayView {
public:
    virtual ~TrayView() = default;
    // The control window's labels and buttons (only when the window exists).
    virtual void UpdateStatus(bool running, pid_t pid) = 0;
    // The menu items that follow the service's state.
    virtual void UpdateServiceStatus(bool running) = 0;
};

struct ResetOutcome {
    bool cancelled = false;
    Status result;
};

// The tray without its user interface: the web address, the log lines for the view, the
// keep-alive monitor with its status poll and the start, stop and reset operations.
class Controller {
public:
    // programDir: the tray's own directory (empty when unknown); the service is started
    // from there. Every wait is taken from `clock`.
    Controller(std::filesystem::path programDir, platform::Clock& clock, ProgramNames names = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    const ProgramNames& Names() const { return names_; }
    const std::filesystem::path& ProgramDir() const { return programDir_; }
    std::filesystem::path ServicePath() const;
    platform::Clock& GetClock() { return clock_; }

    // The tray log and the view's queue. Levels "info", "debug", "error"; else "warn".
    void Log(std::string_view level, std::string_view message);
    LogQueue& Lines() { return lines_; }

    bool LoadWebConf();
    WebConf& Web() { return web_; }

    bool KeepServiceRunning() const { return keepServiceRunning_.load(); }

    // Ends the four programs in their order, ignoring failures.
    void StopAllService();

    // Starts the monitor (which starts the status poll) on tasks of its own.
    void StartMonitor(TrayView& view);
    void StopTasks();

    // The monitor's passes and one automatic start; public for the tasks and the tests.
    void RunMonitor(std::stop_token stop, TrayView& view);
    void RunStatusPoll(std::stop_token stop, TrayView& view);
    void AutostartService(std::stop_token stop, TrayView& view);
    std::string StartServiceNow(std::stop_token stop);

    // The operations behind the buttons and menu items; each reports success. The menu's
    // start also reloads the web address.
    bool StartService(TrayView& view, bool fromMenu);
    bool StopService(TrayView& view);
    // The caller has asked the user; `confirmed` false only logs the cancel.
    ResetOutcome ResetPassword(bool confirmed);

    // Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later)
    // and waits for them on a task: the four programs are ended and the process exits
    // with code 1. Call before any other thread starts.
    void StartSignalTask();

private:
    void StopByName(const std::string& name);

    std::filesystem::path programDir_;
    platform::Clock& clock_;
    ProgramNames names_;
    LogQueue lines_;
    WebConf web_;
    std::atomic<bool> keepServiceRunning_{true};
    std::mutex runsMutex_;  // trayRunsMutex: guards runs_
    std::vector<std::unique_ptr<ServiceRun>> runs_;
    std::jthread monitor_, poll_, signal_;
};

}  // namespace qvhub::tray
