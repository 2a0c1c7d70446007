#include "core/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/random.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineMatches, WholeProgramNameAndPlainWords) {
    struct Case {
        std::vector<std::string> args;
        std::string program;
        std::vector<std::string_view> words;
        bool match;
    };
    const Case cases[] = {
        {{"/opt/qv/qvhub-service"}, "qvhub-service", {}, true},
        {{"qvhub-service", "--daemon"}, "qvhub-service", {"--daemon", ""}, true},
        {{"/opt/qv/qvhub-service"}, "qvhub", {}, false},  // a longer name is another program
        {{"/opt/qv/qvhub"}, "qvhub-service", {}, false},
        // A shell that only mentions the program is not the program.
        {{"/bin/sh", "-c", "/opt/qv/qvhub-service --daemon"}, "qvhub-service", {}, false},
        {{"bash", "-c", "rclone mount X:"}, "rclone.exe", {"mount"}, false},
        {{"/usr/bin/rclone", "mount", "remote:", "X:"}, "rclone.exe", {"mount", "X:"}, true},
        {{"qvdav.exe", "-m", "Y:"}, "qvdav", {"Y:"}, true},
        {{"/usr/bin/rclone", "mount"}, "rclone", {"Mount"}, false},  // words are case-sensitive
        {{"/usr/bin/rclone", "mount"}, "rclone", {"mount", "X:"}, false},
        // Words may span arguments of the command line, as in a joined command line.
        {{"qvdav", "--url", "http://h/a b"}, "qvdav", {"--url http://h/a b"}, true},
        {{}, "qvdav", {}, false},
        {{".exe"}, "", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLineMatches(c.args, c.program, c.words), c.match)
            << fmt::format("{} / {}", fmt::join(c.args, " "), c.program);
}

// Programs started by a test under names no other process on the host has.
class RealProcesses : public testing::Test {
  protected:
    void SetUp() override {
        name_ = "qvt" + platform::RandomHex(6);
        for (auto n : {name_, name_ + "-service"})
            fs::copy_file("/bin/sleep", dir_ / n);
    }
    void TearDown() override {
        for (pid_t pid : started_)
            ::kill(-pid, SIGKILL);  // each runs in a session (and group) of its own
    }
    pid_t Start(const std::string& program, const std::vector<std::string>& args) {
        auto h = RunExternalCommandByExe(program, args);
        EXPECT_TRUE(h.has_value()) << program << ": " << h.error().message;
        if (!h) return 0;
        started_.push_back(h->pid);
        return h->pid;
    }
    // The process list changes only once the started programs have exec'd and a killed
    // one has gone; wait for that without a fixed sleep.
    template <class F>
    bool Eventually(F done) {
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    test::TempDir dir_;
    std::string name_;
    std::vector<pid_t> started_;
};

TEST_F(RealProcesses, FoundByWordsAndEndedByKill) {
    const pid_t prog = Start((dir_ / name_).string(), {"300"});
    const pid_t service = Start((dir_ / (name_ + "-service")).string(), {"301"});
    const pid_t shell = Start("/bin/sh", {"-c", "sleep 302; : " + name_ + " 300"});
    ASSERT_TRUE(prog && service && shell);

    ASSERT_TRUE(
        Eventually([&] { return GetMountPid(name_ + "-service", "", "", "", "").has_value(); }));
    auto all = GetMountAllPids(name_, "300", "", "", "", false);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_EQ(*all, std::vector<pid_t>{prog});  // neither the longer name nor the shell
    EXPECT_EQ(GetMountPid(name_ + "-service", "301", "", "", "").value(), service);
    EXPECT_EQ(GetMountPid(name_, "400", "", "", "").error().message, "未匹配进程ID");
    EXPECT_TRUE(IsExeRuning(name_));

    ASSERT_TRUE(KillQvdavProcess(prog).has_value());
    EXPECT_TRUE(Eventually([&] { return !GetMountPid(name_, "", "", "", "").has_value(); }));
    EXPECT_FALSE(IsExeRuning(name_));
    EXPECT_EQ(GetMountAllPids(name_, "", "", "", "", false).error().message, "未匹配进程ID");
    EXPECT_EQ(GetMountPid(name_ + "-service", "", "", "", "").value(), service);
}

TEST_F(RealProcesses, ArgumentsArriveWholeOnBothStartPaths) {
    using Starter = decltype(&RunExternalCommandByExe);
    int n = 0;
    for (Starter start : {&RunExternalCommandByExe, &RunExternalCommandBySystem}) {
        const auto out = dir_ / ("args" + std::to_string(n++));
        auto h = start("/bin/sh", {"-c", R"(printf '[%s]\n' "$@" > "$0.tmp" && mv "$0.tmp" "$0")",
                                   out.string(), "a \"quoted\" arg", "x y", "", "$HOME;ls"});
        ASSERT_TRUE(h.has_value()) << h.error().message;
        started_.push_back(h->pid);
        ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));
        EXPECT_EQ(platform::ReadFileLimited(out, 4096).value(),
                  "[a \"quoted\" arg]\n[x y]\n[]\n[$HOME;ls]\n");
    }
}

TEST(RunExternalCommand, StartFailuresAreErrors) {
    EXPECT_FALSE(RunExternalCommandByExe("/no/such/program", {}).has_value());
    EXPECT_FALSE(RunExternalCommand("qvt-no-such-program-anywhere", {"x"}).has_value());
    EXPECT_FALSE(RunExternalCommandBySystem("/etc/hostname", {}).has_value());  // not executable
}

TEST(KillQvdavProcess, UnknownProcessCannotBeOpened) {
    for (pid_t pid : {0, -1, 0x3fffffff}) {
        auto r = KillQvdavProcess(pid);
        ASSERT_FALSE(r.has_value()) << pid;
        EXPECT_TRUE(r.error().message.starts_with("无法获取进程: ")) << r.error().message;
    }
}

TEST(GetWindowsSize, DiskSpaceOrNA) {
    EXPECT_EQ(GetWindowsSize("/"), "NA");
    EXPECT_EQ(GetWindowsSize("/no/such/folder"), "NA");
    EXPECT_TRUE(GetWindowsSize("/tmp").starts_with("free:"));
}

TEST(CheckOsIsAdmin, EffectiveUidZero) {
    EXPECT_EQ(CheckOsIsAdmin(), ::geteuid() == 0);
}

}  // namespace
}  // namespace qvhub::core
