#include "frame/system_figures.h"

#include <gtest/gtest.h>

namespace qvhub::frame {
namespace {

platform::SystemSnapshot Sample() {
    platform::SystemSnapshot s;
    s.ready = true;
    s.os = platform::OsInfo{"linux", "x86_64", "debian", "12"};
    s.uptime = 90061.7;
    s.cpuPercent = 12.345;
    s.memory = platform::MemoryFacts{1ull << 30, 3ull << 28, 75.0};
    s.disks = std::vector<platform::DiskUsage>{{"/", 1ull << 40, 1ull << 39, 50.0},
                                               {"/media/my disk", 1536, 512, 33.333}};
    s.sendPerSecond = 1'000'000.0;  // 2,000,000 bytes over two seconds
    s.receivePerSecond = 1023.9;
    s.process = platform::ProcessFacts{0.5, 2560 * 4096, 17};
    s.takenAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    return s;
}

TEST(SystemFigures, TextsOfOneSample) {
    const auto f = FormatFigures(Sample());
    EXPECT_EQ(f.host.Platform, "debian");
    EXPECT_EQ(f.host.KernelArch, "x86_64");
    EXPECT_EQ(f.host.Uptime, "1天1小时1分钟1秒");
    EXPECT_EQ(f.host.BootTime.size(), 19u);
    EXPECT_EQ(f.host.CpuPercent, "12.35%");
    EXPECT_EQ(f.host.SendSpeed, "976.56KB/s");
    EXPECT_EQ(f.host.RecvSpeed, "1023.00B/s");
    EXPECT_EQ(ToJson(f.mem).dump(),
              R"({"Total":"1.00GB","Used":"768.00MB","UsedPercent":"75.00%"})");
    EXPECT_EQ(ToJson(f.disks).dump(),
              R"([{"Path":"/","Total":"1.00TB","Used":"512.00GB","UsedPercent":"50.00%"},)"
              R"({"Path":"/media/my disk","Total":"1.50KB","Used":"512.00B","UsedPercent":"33.33%"}])");
    EXPECT_EQ(ToJson(f.pid).dump(), R"({"CpuUsed":"0.50%","MemUsed":"10.00MB","GoNum":"17"})");
}

TEST(SystemFigures, EachFigureFailsAlone) {
    auto s = Sample();
    s.sendPerSecond.reset();  // the first sample has no speed yet
    s.receivePerSecond.reset();
    s.cpuPercent.reset();
    s.memory = Fail("no meminfo");
    s.disks = Fail("no mounts");
    s.process = Fail("no stat");
    auto f = FormatFigures(s);
    EXPECT_EQ((std::vector<std::string>{f.host.CpuPercent, f.host.SendSpeed, f.host.RecvSpeed}),
              (std::vector<std::string>{"0.00%", "0", "0"}));
    EXPECT_EQ(f.host.Platform, "debian");
    EXPECT_EQ(ToJson(f.mem).dump(), R"({"Total":"","Used":"","UsedPercent":""})");
    EXPECT_EQ(ToJson(f.disks).dump(), "[]");
    EXPECT_EQ(ToJson(f.pid).dump(), R"({"CpuUsed":"0.00%","MemUsed":"0.00B","GoNum":"0"})");

    s = Sample();
    s.net = Fail("no /proc/net/dev");
    EXPECT_EQ(FormatFigures(s).host.SendSpeed, "0");

    // Without host information the whole host record is empty.
    s = Sample();
    s.os = Fail("no uname");
    f = FormatFigures(s);
    EXPECT_EQ(ToJson(f.host).dump(),
              R"({"Platform":"","KernelArch":"","Uptime":"","BootTime":"","CpuPercent":"",)"
              R"("SendSpeed":"","RecvSpeed":""})");
    EXPECT_EQ(f.mem.Total, "1.00GB");
}

}  // namespace
}  // namespace qvhub::frame
