#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvhub::platform {
namespace {

bool Gone(pid_t pid) {
    // A zombie has no command line any more, a reaped process no entry.
    for (int i = 0; i < 400; ++i) {
        if (!ProcessArgs(pid).has_value()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

TEST(ListProcesses, HoldsThisProcessWithItsArguments) {
    auto all = ListProcesses();
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(
        std::is_sorted(all->begin(), all->end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    auto self = std::find_if(all->begin(), all->end(), [](auto& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, all->end());
    EXPECT_TRUE(self->args.front().ends_with("unit_platform")) << self->args.front();
}

TEST(SpawnDetached, RunsOutsideOurProcessTreeAndEndsByKillWhenTermIsIgnored) {
    // SIGTERM stays ignored across exec, so only the kill after the grace time ends it.
    auto pid = SpawnDetached("sh", {"-c", "trap '' TERM; exec sleep 300"});
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    std::vector<std::string> args;
    for (int i = 0; i < 400; ++i) {
        args = ProcessArgs(*pid).value_or(std::vector<std::string>{});
        if (!args.empty() && args.front() == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(args, (std::vector<std::string>{"sleep", "300"}));
    EXPECT_NE(ParentOf(*pid), ::getpid());  // never left as our zombie
    EXPECT_EQ(::getsid(*pid), *pid);        // a session of its own

    ASSERT_TRUE(EndProcess(*pid, 200).has_value());
    EXPECT_TRUE(Gone(*pid));
}

TEST(SpawnDetached, TheProgramGetsNoDescriptorOfOurs) {
    // Descriptors without close-on-exec, as a listener or a library may leave them.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    const int high = ::fcntl(leaked[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const auto out = std::filesystem::path(::testing::TempDir()) /
                     ("spawn-fds-" + std::to_string(::getpid()));
    std::filesystem::remove(out);
    // The shell lists its own descriptors with their targets while it waits for ls.
    auto pid = SpawnDetached(
        "sh", {"-c", "ls -l /proc/$$/fd > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh",
               out.string()});
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    for (int i = 0; i < 400 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(out);
    const std::string listing{std::istreambuf_iterator<char>(in), {}};
    for (int fd : {leaked[0], leaked[1], high, sock})
        ::close(fd);
    std::filesystem::remove(out);
    EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pipe:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST(SpawnDetached, StartFailures) {
    auto missing = SpawnDetached("qvt-no-such-program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("not found"), std::string::npos);
    auto notExec = SpawnDetached("/etc/passwd", {});
    ASSERT_FALSE(notExec.has_value());
    EXPECT_NE(notExec.error().message.find("Permission denied"), std::string::npos)
        << notExec.error().message;
}

TEST(EndProcess, UnknownOrInvalidPid) {
    for (pid_t pid : {0, -1, 0x3fffffff}) {
        auto r = EndProcess(pid, 0);
        ASSERT_FALSE(r.has_value()) << pid;
        EXPECT_FALSE(r.error().opened) << pid;
    }
}

}  // namespace
}  // namespace qvhub::platform
