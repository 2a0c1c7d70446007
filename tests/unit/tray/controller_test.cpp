#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "core/log.h"
#include "core/processes.h"
#include "tray/controller.h"
#include "tray_support.h"

namespace qvhub::tray::test {
namespace {

class TrayControl : public ::testing::Test {
protected:
    void SetUp() override {
        service = InstallFake(dir.path(), names.service);
        ctl = std::make_unique<Controller>(dir.path(), clock, names);
    }
    void TearDown() override {
        ctl.reset();
        EndAll(names);
    }
    bool ServiceRuns() { return GetExePid(names.service).running; }

    qvhub::test::TempDir dir;
    ProgramNames names = UniqueNames();
    std::filesystem::path service;
    platform::FakeClock clock;
    RecordingView view;
    std::unique_ptr<Controller> ctl;
};

TEST_F(TrayControl, KeepsTheServiceRunningFromItsOwnDirectory) {
    ctl->StartMonitor(view);
    auto took = Pump(clock, [&] { return ServiceRuns(); }, 1s);
    ASSERT_TRUE(took) << "the monitor did not start the service within a second";
    auto first = GetExecNamePath(names.service);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, service.string());
    EXPECT_TRUE(HasLine(ctl->Lines(), "检测到服务停止，尝试自动启动..."));
    // The service's output reaches the view line by line.
    EXPECT_TRUE(WaitForLine(ctl->Lines(), "fake service up"));
    // The start is over once it says so; the kill below then hits a running service.
    ASSERT_TRUE(WaitForLine(ctl->Lines(), names.service + "程序"));

    ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
    took = Pump(clock, [&] {
        auto p = GetExePid(names.service);
        return p.running && p.pid != first->pid;
    }, 8s);
    ASSERT_TRUE(took) << "a killed service did not come back";
    // Five seconds between checks, then the start; a loaded machine adds a few ticks.
    EXPECT_LE(*took, 7s);
    EXPECT_TRUE(Pump(clock, [&] {
        auto s = view.ServiceStatus();
        return !s.empty() && s.back();
    }, 3s));
}

TEST_F(TrayControl, StopEndsTheServiceAndKeepsItStopped) {
    ctl->StartMonitor(view);
    ASSERT_TRUE(Pump(clock, [&] { return ServiceRuns(); }, 2s));
    auto stopped = std::async(std::launch::async, [&] { return ctl->StopService(view); });
    ASSERT_TRUE(Pump(clock, [&] {
        return stopped.wait_for(0s) == std::future_status::ready;
    }, 3s, 3));
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(ctl->KeepServiceRunning());
    EXPECT_TRUE(HasLine(ctl->Lines(), "服务停止成功"));
    ASSERT_FALSE(view.ServiceStatus().empty());
    EXPECT_FALSE(view.ServiceStatus().back());
    // Twenty seconds of monitor passes later it is still stopped.
    EXPECT_FALSE(Pump(clock, [&] { return ServiceRuns(); }, 20s));

    // Start hands the start back to the monitor and reports it.
    auto started = std::async(std::launch::async, [&] { return ctl->StartService(view, true); });
    ASSERT_TRUE(Pump(clock, [&] {
        return started.wait_for(0s) == std::future_status::ready;
    }, 5s, 3));
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(HasLine(ctl->Lines(), "服务启动成功"));
}

TEST_F(TrayControl, AServiceFromAnotherDirectoryIsReplacedByOurs) {
    qvhub::test::TempDir other;
    const auto foreign = InstallFake(other.path(), names.service);
    auto pid = platform::SpawnDetached(foreign.string(), {});
    ASSERT_TRUE(pid);
    ASSERT_TRUE(Pump(clock, [&] { return ServiceRuns(); }, 1s));

    ctl->StartMonitor(view);
    auto took = Pump(clock, [&] {
        auto p = GetExecNamePath(names.service);
        return p && p->path == service.string();
    }, 15s);
    ASSERT_TRUE(took) << "the service was not started again from the tray's directory";
    EXPECT_FALSE(platform::ProcessArgs(*pid)) << "the foreign service still runs";
    EXPECT_TRUE(HasLine(ctl->Lines(), "自动停止其他qvhub服务"));
}

TEST_F(TrayControl, OurServiceWithArgumentsOrARelativeStartIsLeftAlone) {
    // Started as "./<name> x" from the program directory: the same file, so ours.
    const auto self = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto pid = platform::SpawnDetached("./" + names.service, {"--daemon"});
    std::filesystem::current_path(self);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(Pump(clock, [&] { return ServiceRuns(); }, 1s));

    ctl->StartMonitor(view);
    EXPECT_FALSE(Pump(clock, [&] { return GetExePid(names.service).pid != *pid; }, 12s));
    EXPECT_FALSE(HasLine(ctl->Lines(), "自动停止其他qvhub服务"));
}

struct ResetCase {
    const char* name;
    const char* out;
    const char* code;
    bool ok;
    const char* error;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class TrayReset : public TrayControl, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(TrayReset, CollectsTheOutputInOrderAndJudgesTheRun) {
    const auto& c = GetParam();
    ::setenv("FAKE_RESET_OUT", c.out, 1);
    ::setenv("FAKE_RESET_CODE", c.code, 1);
    auto outcome = ctl->ResetPassword(true);
    ::unsetenv("FAKE_RESET_OUT");
    ::unsetenv("FAKE_RESET_CODE");
    EXPECT_FALSE(outcome.cancelled);
    const auto output = std::string(c.out) + "\nreset stderr\nreset end\n";
    EXPECT_TRUE(HasLine(ctl->Lines(), "命令输出: " + output));
    EXPECT_EQ(outcome.result.has_value(), c.ok);
    if (!c.ok) {
        EXPECT_EQ(outcome.result.error().message, c.error);
        EXPECT_TRUE(HasLine(ctl->Lines(), std::string("重置密码失败: ") + c.error));
    } else {
        EXPECT_TRUE(HasLine(ctl->Lines(), "密码重置成功"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayReset,
    ::testing::Values(
        ResetCase{"Saved", "重置超级管理员:admin 密码成功", "0", true, ""},
        ResetCase{"ExitCode", "half done", "3", false, "exit status 3"},
        ResetCase{"SaveFailedExitZero", "重置超级管理员:admin 密码修改:disk full", "0", false,
                  "重置超级管理员:admin 密码修改:disk full"}),
    [](const ::testing::TestParamInfo<ResetCase>& p) { return std::string(p.param.name); });

TEST_F(TrayControl, ACancelledResetRunsNothing) {
    ::setenv("FAKE_RESET_CODE", "9", 1);
    auto outcome = ctl->ResetPassword(false);
    ::unsetenv("FAKE_RESET_CODE");
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(ctl->Lines().Snapshot(), std::vector<std::string>{"用户取消重置密码操作\r\n"});
}

TEST_F(TrayControl, TheQueueKeepsTheNewestHundredLines) {
    for (int i = 0; i < 150; ++i)
        ctl->Log(i % 2 ? "debug" : "warn", "line " + std::to_string(i));
    auto lines = ctl->Lines().Snapshot();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 50\r\n");
    EXPECT_EQ(lines.back(), "line 149\r\n");
}

TEST_F(TrayControl, ASignalEndsTheFourProgramsInOrderAndExitsWithOne) {
    const auto endLog = dir / "ended.txt";
    const auto ini = (dir.path() / "conf/qvmount.ini").string();
    for (const auto* n : {&names.rclone, &names.dav, &names.daemon})
        InstallFake(dir.path(), *n);
    ::setenv("FAKE_END_LOG", endLog.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "fast");
    // A user's own rclone job, started out here: it outlives the dying child, which
    // must not pass its descriptors on to it.
    ASSERT_TRUE(platform::SpawnDetached((dir.path() / names.rclone).string(),
                                        {"mount", "--config", "/home/me/rclone.conf"}));
    EXPECT_EXIT(
        {
            // Started in reverse, so the order of the ends is the controller's own.
            (void)platform::SpawnDetached((dir.path() / names.rclone).string(),
                                          {"mount", "--config", ini});
            for (const auto* n : {&names.dav, &names.service, &names.daemon})
                (void)platform::SpawnDetached((dir.path() / *n).string(), {});
            for (const auto* n : {&names.dav, &names.service, &names.daemon})
                while (!core::IsExeRuning(*n)) std::this_thread::sleep_for(10ms);
            ctl->StartSignalTask();
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(1), "");
    ::unsetenv("FAKE_END_LOG");
    EXPECT_EQ(ReadFile(endLog), names.daemon + "\n" + names.service + "\n" + names.dav + "\n" +
                                    names.rclone + "\n");
    // A user's own rclone job is not ours to end.
    auto user = core::GetMountPid(names.rclone, "/home/me/rclone.conf", "", "", "");
    EXPECT_TRUE(user);
}

}  // namespace
}  // namespace qvhub::tray::test
