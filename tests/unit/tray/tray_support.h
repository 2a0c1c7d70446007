#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "tray/controller.h"
#include "tray/service_control.h"

namespace qvhub::tray::test {

using namespace std::chrono_literals;

// Program names of this test process only, so a test never ends another test's programs
// (or a real service on this machine).
inline ProgramNames UniqueNames() {
    const auto p = "t" + std::to_string(::getpid()) + "-";
    return {p + "qvhub", p + "qvhub-daemon", p + "qvhub-service", p + "qvdav", p + "rclone"};
}

// The stand-in service installed under a name into a directory.
inline std::filesystem::path InstallFake(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    const auto target = dir / name;
    std::filesystem::copy_file(QVHUB_TRAY_FAKE_SERVICE, target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

// Ends every process of these names, whichever directory it runs from.
inline void EndAll(const ProgramNames& n) {
    for (const auto* name : {&n.tray, &n.daemon, &n.service, &n.dav, &n.rclone})
        for (int i = 0; i < 20 && StopService(*name); ++i) {
        }
}

// Waits in real time for `done`, moving the fake clock on in small steps whenever the
// `sleepers` threads of the test all sleep on it (so time never runs while one of them
// works). Answers the fake time it took, or nothing after `limit` of fake time.
inline std::optional<std::chrono::milliseconds> Pump(platform::FakeClock& clock,
                                                     const std::function<bool()>& done,
                                                     std::chrono::milliseconds limit,
                                                     std::size_t sleepers = 2) {
    const auto start = clock.Steady();
    const auto realEnd = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < realEnd) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start);
        if (done()) return spent;
        if (spent > limit) return std::nullopt;
        std::this_thread::sleep_for(5ms);
        if (clock.Sleepers() >= sleepers) clock.Advance(100ms);
    }
    return std::nullopt;
}

// Records what the controller tells the user interface.
class RecordingView final : public TrayView {
public:
    void UpdateStatus(bool running, pid_t pid) override {
        std::lock_guard lock(mutex_);
        status_.emplace_back(running, pid);
    }
    void UpdateServiceStatus(bool running) override {
        std::lock_guard lock(mutex_);
        service_.push_back(running);
    }
    std::vector<bool> ServiceStatus() const {
        std::lock_guard lock(mutex_);
        return service_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<bool, pid_t>> status_;
    std::vector<bool> service_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits in real time (up to ten seconds) for a line in the view's queue.
inline bool WaitForLine(LogQueue& q, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        for (const auto& l : q.Snapshot())
            if (l == text + "\r\n") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

inline bool HasLine(LogQueue& q, const std::string& text) {
    for (const auto& l : q.Snapshot())
        if (l == text + "\r\n") return true;
    return false;
}

}  // namespace qvhub::tray::test
