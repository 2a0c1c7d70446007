#pragma once

// Facts about this machine and this process from /proc and statvfs, and one background
// sampler that refreshes them once a second, so any number of readers share one sample
// (CPU load and network speed need two readings an interval apart).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/host_info.h"

namespace qvhub::platform {

// --- the figures and their parsers (no I/O) ------------------------------------------

struct CpuTimes {
    std::uint64_t idle = 0;   // idle and I/O wait
    std::uint64_t total = 0;  // every state but the guest times (already in user)
};
// The first "cpu" line of /proc/stat.
Result<CpuTimes> ParseCpuTimes(std::string_view procStat);
// The load between two readings in percent; 0 when no time passed or the counters moved
// backwards.
double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after);

struct MemoryFacts {
    std::uint64_t total = 0;
    std::uint64_t used = 0;  // total minus what is available to new programs
    double usedPercent = 0;
};
Result<MemoryFacts> ParseMeminfo(std::string_view procMeminfo);

struct NetTotals {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};
// Bytes over all interfaces of /proc/net/dev.
Result<NetTotals> ParseNetDev(std::string_view procNetDev);
// Bytes per second between two totals taken `seconds` apart; a counter that went
// backwards (an interface reset or gone) gives 0.
double RatePerSecond(std::uint64_t before, std::uint64_t after, double seconds);

struct MountEntry {
    std::string device;
    std::string path;  // octal escapes (\040 for a space) decoded
    std::string type;
};
std::vector<MountEntry> ParseMounts(std::string_view procMounts);
// Kernel and memory file systems that hold no disk space worth showing.
bool IsPseudoFileSystem(std::string_view type);

struct ProcessFacts {
    double cpuPercent = 0;  // CPU time since the start over the time it has run
    std::uint64_t residentBytes = 0;
    std::int64_t threads = 0;
};
// /proc/self/stat with the machine's uptime, clock ticks per second and page size.
Result<ProcessFacts> ParseProcessStat(std::string_view procStat, double uptimeSeconds,
                                      long ticksPerSecond, long pageSize);

// Seconds since boot, the first number of /proc/uptime.
Result<double> ParseUptime(std::string_view procUptime);

// Whether the kernel's TCP memory (the "mem" pages of /proc/net/sockstat's "TCP:" line) is
// past the first mark of /proc/sys/net/ipv4/tcp_mem, below which it leaves sockets alone.
Result<bool> ParseTcpMemoryPastLow(std::string_view procSockstat, std::string_view tcpMem);
// The same, read now.
Result<bool> TcpMemoryPastLow();

struct DiskUsage {
    std::string path;
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    double usedPercent = 0;  // of the space an unprivileged user can reach, as df shows
};

// --- readers of this machine ---------------------------------------------------------

// What the sampler reads; tests hand in their own.
struct SystemReaders {
    std::function<Result<OsInfo>()> os;
    std::function<Result<double>()> uptime;
    std::function<Result<CpuTimes>()> cpu;
    std::function<Result<MemoryFacts>()> memory;
    std::function<Result<std::vector<DiskUsage>>()> disks;
    std::function<Result<NetTotals>()> net;
    std::function<Result<ProcessFacts>()> process;
};
SystemReaders MachineReaders();

// --- the sampler ---------------------------------------------------------------------

struct SystemSnapshot {
    bool ready = false;  // a complete sample (two readings an interval apart)
    Result<OsInfo> os = Fail("not sampled");
    Result<double> uptime = Fail("not sampled");
    std::optional<double> cpuPercent;  // over the last interval; empty when unreadable
    Result<MemoryFacts> memory = Fail("not sampled");
    Result<std::vector<DiskUsage>> disks = Fail("not sampled");
    Status net;                           // the error of the network counters
    std::optional<double> sendPerSecond;  // empty until two readings exist
    std::optional<double> receivePerSecond;
    Result<ProcessFacts> process = Fail("not sampled");
    Clock::WallTime takenAt{};
};

class SystemSampler {
  public:
    SystemSampler(SystemReaders readers, Clock& clock,
                  std::chrono::milliseconds interval = std::chrono::seconds(1),
                  std::chrono::milliseconds idleAfter = std::chrono::minutes(1));
    ~SystemSampler();  // stops the sampling thread and joins it
    SystemSampler(const SystemSampler&) = delete;
    SystemSampler& operator=(const SystemSampler&) = delete;

    // The latest complete sample. Starts (or wakes) the sampling and waits up to `wait`
    // for a complete sample; after that it answers what there is (ready false).
    SystemSnapshot Latest(std::chrono::milliseconds wait = std::chrono::seconds(3));

    // Complete samples taken so far.
    std::uint64_t Samples() const;

  private:
    void Run(std::stop_token stop);
    // One reading of the counters that need an interval; the rest is read in Complete.
    struct Counters {
        Result<CpuTimes> cpu = Fail("not read");
        Result<NetTotals> net = Fail("not read");
        Clock::Instant at{};
    };
    Counters ReadCounters();
    SystemSnapshot Complete(const Counters& before, const Counters& after);

    SystemReaders readers_;
    Clock& clock_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds idleAfter_;
    std::optional<Result<OsInfo>> os_;  // read once; only the sampling thread touches it

    mutable std::mutex samplerMutex_;  // guards the fields below
    std::condition_variable_any changed_;
    SystemSnapshot latest_;
    std::uint64_t samples_ = 0;
    Clock::Instant lastAsked_{};
    bool asleep_ = false;  // idle: waits for the next reader
    bool started_ = false;
    std::jthread thread_;  // last member: joined before the rest goes
};

// The process-wide sampler of this machine (never destroyed; starts on its first use).
SystemSampler& MachineSampler();

}  // namespace qvhub::platform
