// The sync engine of the service (SyncService, its task loop and the WebDAV client) on a
// clock of its own, for bench/sync_rescan_vs_rclone.py. One channel-1 task copies LOCAL
// to REMOTE_PATH on the server; once every file is there, the task's connection is dropped
// and the next due scan is measured: from the due tick to "总数:N, 文件未更新".
//
// Usage: sync_rescan_driver LOCAL ADDR USER PASSWORD_DIGEST REMOTE_PATH FILES
// Prints "synced <seconds>", then "ready" and waits for a line on standard input before
// each measured scan, whose figures it prints as one JSON line; ends when the input does.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "sync/remotes.h"
#include "sync/sync_tasks.h"

namespace {

using namespace std::chrono_literals;
using qvhub::sync::SyncService;

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

long PeakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A fake clock that counts the loop's sleeps, so a tick can be stepped and waited for.
class StepClock final : public qvhub::platform::Clock {
  public:
    WallTime Now() const override { return fake_.Now(); }
    Instant Steady() const override { return fake_.Steady(); }
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        ++sleeps_;
        return fake_.SleepFor(d, stop);
    }
    // One second, then until the loop sleeps again (after a scan, if the tick began one).
    void Step() {
        const auto n = sleeps_.load();
        fake_.Advance(1s);
        while (sleeps_.load() == n) std::this_thread::sleep_for(200us);
        WaitAsleep();
    }
    void WaitAsleep() {
        while (!fake_.WaitForSleepers(1)) {
        }
    }
    void Advance() { fake_.Advance(1s); }

  private:
    qvhub::platform::FakeClock fake_;
    std::atomic<std::uint64_t> sleeps_{0};
};

std::string StatusOf(SyncService& s) { return s.List().at("bench").Status; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s LOCAL ADDR USER PASSWORD_DIGEST REMOTE_PATH FILES\n", argv[0]);
        return 2;
    }
    qvhub::core::qvlog::InitLog("console", "", "error", 0);
    const std::string files = argv[6];
    StepClock clock;
    qvhub::sync::SyncEnvironment env;
    env.clock = &clock;
    env.webdavClient = qvhub::sync::WebdavRemoteMaker();
    env.saveSync = [](const qvhub::core::SyncConfig&) -> qvhub::Status { return {}; };
    env.saveWiFi = [](bool) -> qvhub::Status { return {}; };
    env.userLog = [](int, const std::string&) {};
    SyncService service(std::move(env));
    qvhub::core::SyncConfig stored;
    stored.Switch = true;
    qvhub::core::SyncNodeConfig node;
    node.Name = "bench";
    node.Channel = 1;
    node.LocalPath = argv[1];
    node.RemoteAddr = argv[2];
    node.RemoteUsername = argv[3];
    node.RemotePassword = argv[4];
    node.RemotePath = argv[5];
    node.Switch = true;
    node.ScanTime = 1;
    stored.SyncNode["bench"] = node;
    service.Init(stored, true);

    const auto start = std::chrono::steady_clock::now();
    const auto synced = fmt::format("总数:{}, 已上传数:{}", files, files);
    clock.WaitAsleep();
    for (;;) {
        clock.Step();
        const auto now = StatusOf(service);
        if (now == synced) break;
        if (now.find("失败") != std::string::npos || now.find("不存在") != std::string::npos) {
            std::cerr << "task: " << now << std::endl;
            return 1;
        }
    }
    std::cout << "synced "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << std::endl;

    const auto want = fmt::format("总数:{}, 文件未更新", files);
    std::string line;
    for (;;) {
        // One tick short of due, and without a connection: the next scan connects anew.
        {
            auto task = service.Find("bench");
            std::lock_guard lock(task->mutex);
            task->DropClient();
            task->SetStatus("");  // the last round's end is no answer for this one
        }
        clock.Step();
        std::cout << "ready" << std::endl;
        if (!std::getline(std::cin, line)) break;

        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        clock.Advance();  // the due tick
        while (StatusOf(service) != want) std::this_thread::sleep_for(500us);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        std::cout << fmt::format(R"({{"wall": {:.3f}, "cpu": {:.3f}, "peakKiB": {}}})", wall, cpu,
                                 PeakKiB())
                  << std::endl;
        clock.WaitAsleep();
    }
    return 0;
}
