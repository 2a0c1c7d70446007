#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qvhub::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemFacts, ParsersReadTheProcFormats) {
    const auto cpu =
        ParseCpuTimes("cpu  100 5 50 800 40 3 2 0 7 0\ncpu0 50 2 25 400 20 1 1 0 0 0\nintr 1\n");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->total, 1000u);  // guest (7) is inside user already
    EXPECT_EQ(cpu->idle, 840u);
    EXPECT_FALSE(ParseCpuTimes("intr 1\n"));
    EXPECT_FALSE(ParseCpuTimes("cpu 1 x 3 4\n"));

    EXPECT_DOUBLE_EQ(CpuPercentBetween({800, 1000}, {850, 1200}), 75.0);
    EXPECT_DOUBLE_EQ(CpuPercentBetween({800, 1000}, {800, 1000}), 0.0);
    EXPECT_DOUBLE_EQ(CpuPercentBetween({800, 1000}, {700, 900}), 0.0);  // counters reset

    auto mem = ParseMeminfo("MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 1024000u);
    EXPECT_EQ(mem->used, 768000u);
    EXPECT_DOUBLE_EQ(mem->usedPercent, 75.0);
    mem = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 350 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_DOUBLE_EQ(mem->usedPercent, 50.0);
    EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n"));

    const auto net = ParseNetDev(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
        "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
        "  eth0:20000 200 0 0 0 0 0 0 3000 30 0 0 0 0 0 0\n");
    ASSERT_TRUE(net);
    EXPECT_EQ(net->received, 21000u);
    EXPECT_EQ(net->sent, 4000u);
    EXPECT_FALSE(ParseNetDev("Inter-| Receive\n face |bytes\n"));

    EXPECT_DOUBLE_EQ(RatePerSecond(1000, 2'001'000, 2.0), 1'000'000.0);
    EXPECT_DOUBLE_EQ(RatePerSecond(5000, 100, 1.0), 0.0);  // an interface went away
    EXPECT_DOUBLE_EQ(RatePerSecond(0, 100, 0.0), 0.0);

    const auto mounts = ParseMounts(
        "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
        "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n/dev/x /a\\\\b ext4 rw 0 0\nshort\n");
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].path, "/");
    EXPECT_EQ(mounts[2].path, "/media/my disk");
    EXPECT_EQ(mounts[3].path, "/a\\\\b");
    EXPECT_TRUE(IsPseudoFileSystem(mounts[1].type));
    EXPECT_FALSE(IsPseudoFileSystem("ext4"));

    // The command name may hold spaces and parentheses.
    const std::string stat =
        "4242 (qv ) (x) S 1 4242 4242 0 -1 4194560 1 0 0 0 300 100 0 0 20 0 "
        "17 0 5000 123456789 2560 18446744073709551615";
    const auto p = ParseProcessStat(stat, 100.0, 100, 4096);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->threads, 17);
    EXPECT_EQ(p->residentBytes, 2560u * 4096u);
    EXPECT_DOUBLE_EQ(p->cpuPercent, 8.0);  // 4 s of CPU in the 50 s since its start
    EXPECT_FALSE(ParseProcessStat("4242 (qv) S 1 2 3", 100.0, 100, 4096));
    EXPECT_FALSE(ParseProcessStat("no name", 100.0, 100, 4096));

    EXPECT_DOUBLE_EQ(*ParseUptime("350735.47 234388.90\n"), 350735.47);
    EXPECT_FALSE(ParseUptime(""));
    EXPECT_FALSE(ParseUptime("-1 2"));

    const std::string sockstat = "sockets: used 812\nTCP: inuse 40 orphan 0 tw 3 alloc 52 mem %s\n"
                                 "UDP: inuse 4 mem 9\n";
    auto at = [&](const char* pages) {
        std::string text = sockstat;
        text.replace(text.find("%s"), 2, pages);
        return text;
    };
    EXPECT_EQ(ParseTcpMemoryPastLow(at("4000"), "187254\t249672\t374508\n"), false);
    EXPECT_EQ(ParseTcpMemoryPastLow(at("187255"), "187254 249672 374508"), true);
    EXPECT_FALSE(ParseTcpMemoryPastLow(at("x"), "187254 249672 374508"));
    EXPECT_FALSE(ParseTcpMemoryPastLow("UDP: inuse 4 mem 9\n", "187254 249672 374508"));
    EXPECT_FALSE(ParseTcpMemoryPastLow(at("4000"), ""));
    EXPECT_FALSE(ParseTcpMemoryPastLow(at("4000"), "0 0 0"));
}

TEST(SystemFacts, ThisMachineAnswersEveryFigure) {
    const auto r = MachineReaders();
    EXPECT_TRUE(r.os());
    EXPECT_TRUE(r.uptime());
    EXPECT_TRUE(r.cpu());
    EXPECT_TRUE(r.net());
    EXPECT_TRUE(TcpMemoryPastLow());
    const auto mem = r.memory();
    ASSERT_TRUE(mem);
    EXPECT_GT(mem->total, mem->used);
    const auto disks = r.disks();
    ASSERT_TRUE(disks);
    EXPECT_TRUE(std::any_of(disks->begin(), disks->end(),
                            [](const DiskUsage& d) { return d.path == "/" && d.total > 0; }));
    const auto self = r.process();
    ASSERT_TRUE(self);
    EXPECT_GE(self->threads, 1);
    EXPECT_GT(self->residentBytes, 0u);
}

// Counters that the test moves, and how often each was read.
struct FakeMachine {
    std::mutex mutex;
    NetTotals net;
    CpuTimes cpu;
    int cpuReads = 0, memoryReads = 0;

    SystemReaders Readers() {
        SystemReaders r;
        r.os = [] { return OsInfo{"linux", "x86_64", "debian", "12"}; };
        r.uptime = []() -> Result<double> { return 3600.0; };
        r.cpu = [this]() -> Result<CpuTimes> {
            std::lock_guard lock(mutex);
            ++cpuReads;
            return cpu;
        };
        r.memory = [this]() -> Result<MemoryFacts> {
            std::lock_guard lock(mutex);
            ++memoryReads;
            return MemoryFacts{100, 50, 50.0};
        };
        r.disks = []() -> Result<std::vector<DiskUsage>> { return std::vector<DiskUsage>{}; };
        r.net = [this]() -> Result<NetTotals> {
            std::lock_guard lock(mutex);
            return net;
        };
        r.process = []() -> Result<ProcessFacts> { return ProcessFacts{1.5, 4096, 9}; };
        return r;
    }
    void Move(std::uint64_t sent, std::uint64_t busy, std::uint64_t idle) {
        std::lock_guard lock(mutex);
        net.sent = sent;
        cpu.total += busy + idle;
        cpu.idle += idle;
    }
};

TEST(SystemSampler, ManyReadersShareOneSampleAndSpeedUsesTheElapsedTime) {
    FakeMachine m;
    FakeClock clock;
    SystemSampler sampler(m.Readers(), clock, 1s, 60s);

    std::vector<SystemSnapshot> got(20);
    std::vector<std::jthread> readers;
    for (auto& g : got)
        readers.emplace_back([&] { g = sampler.Latest(30s); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    m.Move(2'000'000, 30, 70);
    clock.Advance(2s);  // a late wake-up: the speed is still per real second
    readers.clear();
    for (const auto& g : got) {
        ASSERT_TRUE(g.ready);
        EXPECT_DOUBLE_EQ(*g.sendPerSecond, 1'000'000.0);
        EXPECT_DOUBLE_EQ(*g.cpuPercent, 30.0);
    }
    EXPECT_EQ(sampler.Samples(), 1u);
    EXPECT_EQ(m.cpuReads, 2);
    EXPECT_EQ(m.memoryReads, 1);

    // An interface reset: the total went down, the speed is 0, not a wrapped number.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    m.Move(500, 0, 100);
    clock.Advance(1s);
    for (int i = 0; i < 500 && sampler.Samples() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    const auto s = sampler.Latest();
    EXPECT_DOUBLE_EQ(*s.sendPerSecond, 0.0);
    EXPECT_DOUBLE_EQ(*s.cpuPercent, 0.0);
}

TEST(SystemSampler, RestsWhileNobodyAsksAndMeasuresAfreshOnTheNextQuestion) {
    FakeMachine m;
    FakeClock clock;
    SystemSampler sampler(m.Readers(), clock, 1s, 5s);
    std::jthread first([&] { sampler.Latest(30s); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
    first.join();
    // Nobody asks for six seconds: the sampler stops sleeping on the clock. It must be
    // back asleep first, or the advance passes before its next sleep begins.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(6s);
    for (int i = 0; i < 500 && (sampler.Samples() < 2 || clock.Sleepers() > 0); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clock.Sleepers(), 0u);
    const auto before = sampler.Samples();
    clock.Advance(100s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sampler.Samples(), before);

    // A question wakes it; the answer is a new sample, not the one from before the rest.
    m.Move(3000, 0, 10);
    SystemSnapshot got;
    std::jthread next([&] { got = sampler.Latest(30s); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
    next.join();
    EXPECT_TRUE(got.ready);
    EXPECT_EQ(sampler.Samples(), before + 1);
    EXPECT_DOUBLE_EQ(*got.sendPerSecond, 0.0);  // both readings after the rest
}

TEST(SystemSampler, AnswersUnreadyWhenNoSampleCameInTime) {
    FakeMachine m;
    FakeClock clock;
    SystemSampler sampler(m.Readers(), clock);
    EXPECT_FALSE(sampler.Latest(20ms).ready);
}

}  // namespace
}  // namespace qvhub::platform
