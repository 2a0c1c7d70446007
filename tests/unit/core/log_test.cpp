#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <source_location>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_batch.h"
#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core::qvlog {
namespace {

// A logging wrapper passes its caller's place on, as the user operation log does.
template <class... Args>
void Wrapper(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Warning, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

TEST(ServiceLog, RecordsBeforeInitGoToStandardOutputWithCallerPlace) {
    testing::internal::CaptureStdout();
    Info("hello {}", 42);
    Wrapper("via wrapper {}", 7);
    const auto out = testing::internal::GetCapturedStdout();
    const std::regex record(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[I\] hello 42
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[W\] via wrapper 7
)");
    EXPECT_TRUE(std::regex_match(out, record)) << out;
}

std::string Read(const std::filesystem::path& p) {
    return platform::ReadFileLimited(p, 64 << 20).value_or("<missing>");
}

TEST(ServiceLog, InitLogChoosesOutputLevelAndDays) {
    test::TempDir dir;
    const auto file = (dir / "svc.txt").string();
    using O = LogState::Output;
    struct Case {
        std::string adapter, level;
        std::int64_t days;
        O output;
        int wantLevel;
        std::int64_t daysKept;
    };
    const Case cases[] = {
        {"file", "debug", 0, O::Console, 7, 0},  // no days: console whatever the adapter
        {"file", "error", -1, O::Console, 3, 0},
        {"file", "trace", 5, O::File, 4, 4},  // unknown level text: warn
        {"file", "Info", 3, O::File, 4, 2},   // compared exactly
        {"file", "info", 1, O::File, 6, 0},
        {"anything", "warn", 2, O::File, 4, 1},  // only "console" is special
        {"console", "info", 3, O::Console, 6, 0},
    };
    for (const auto& c : cases) {
        InitLog(c.adapter, file, c.level, c.days);
        const auto state = GetLogState();
        EXPECT_EQ(state.output, c.output) << c.adapter << " " << c.level << " " << c.days;
        EXPECT_EQ(state.level, c.wantLevel) << c.level;
        if (c.output == O::File) {
            EXPECT_EQ(state.fileName, file);
            EXPECT_EQ(state.daysKept, c.daysKept) << c.days;
        }
    }
}

TEST(ServiceLog, StoredSettingsAndLevelFiltering) {
    test::TempDir dir;
    ApplyLogSettings("qvhub-service.txt", "error", 3, dir.path().string());
    auto state = GetLogState();
    ASSERT_EQ(state.output, LogState::Output::File);
    EXPECT_EQ(state.fileName, (dir / "qvhub-service.txt").string());
    EXPECT_EQ(state.daysKept, 2);
    Info("dropped info");
    Warning("dropped warning");
    Error("kept error {}", 1);
    Debug("dropped debug");
    const auto content = Read(dir / "qvhub-service.txt");
    const std::regex one(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[E\] kept error 1
)");
    EXPECT_TRUE(std::regex_match(content, one)) << content;

    ApplyLogSettings("console", "debug", 3, dir.path().string());
    EXPECT_EQ(GetLogState().output, LogState::Output::Console);
    EXPECT_EQ(GetLogState().level, 7);
    ApplyLogSettings("qvhub-service.txt", "info", 0, dir.path().string());
    EXPECT_EQ(GetLogState().output, LogState::Output::Console);
    testing::internal::CaptureStdout();
    Debug("not at info");
    Info("on the console");
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not at info"), std::string::npos);
    EXPECT_NE(out.find("[I] on the console\n"), std::string::npos) << out;
}

TEST(ServiceLog, UnusableFileIsReportedAndRecordsStillReachStandardOutput) {
    test::TempDir dir;
    ASSERT_TRUE(platform::WriteFileAtomic(dir / "plain", "x"));
    testing::internal::CaptureStdout();
    InitLog("file", (dir / "plain/svc.txt").string(), "info", 3);
    Info("still seen");
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetLogState().output, LogState::Output::None);
    EXPECT_NE(out.find("plain"), std::string::npos) << out;
    EXPECT_NE(out.find("[I] still seen"), std::string::npos) << out;
}

TEST(ServiceLog, ConcurrentRecordsStayWholeWhileTheOutputChanges) {
    test::TempDir dir;
    const auto a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
    InitLog("file", a, "debug", 3);
    constexpr int kThreads = 6, kRecords = 600;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            const std::string payload(200, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i)
                Info("w{} r{} {}", t, i, payload);
        });
    for (int i = 0; i < 40; ++i)
        SetLogFile("file", i % 2 ? a : b, 2);
    for (auto& w : writers)
        w.join();
    SetLogFile("console", "console", 0);

    const std::regex record(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log_test:TestBody\(\d+\)\] \[I\] w(\d) r\d+ ([a-z])\2{199})");
    int lines = 0;
    for (const auto& f : {a, b}) {
        std::istringstream in(Read(f));
        for (std::string line; std::getline(in, line); ++lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, record)) << line;
            EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
        }
    }
    EXPECT_EQ(lines, kThreads * kRecords);
}

// A batching thread's records reach the file at its flush, before its own warning or
// error, and when it ends; other threads and the console are not held back.
TEST(ServiceLog, BatchedRecordsAreWrittenInOrderAtFlushErrorOrThreadEnd) {
    test::TempDir dir;
    const auto file = (dir / "svc.txt").string();
    InitLog("file", file, "debug", 3);
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(Read(file));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find("] [") + 2));
        return out;
    };
    using V = std::vector<std::string>;
    std::thread([&] {
        BatchThreadRecords(true);
        Info("one");
        Debug("two");
        EXPECT_EQ(lines(), V{});
        std::thread([] { Info("other thread"); }).join();
        EXPECT_EQ(lines(), V{"[I] other thread"});
        FlushThreadRecords();
        EXPECT_EQ(lines(), (V{"[I] other thread", "[I] one", "[D] two"}));
        Info("three");
        Error("four");
        EXPECT_EQ(lines().size(), 5u);
        EXPECT_EQ(lines().back(), "[E] four");
        Info("five");
    }).join();
    EXPECT_EQ(lines(), (V{"[I] other thread", "[I] one", "[D] two", "[I] three", "[E] four",
                          "[I] five"}));

    // The console output is never held back.
    SetLogFile("console", "console", 0);
    std::thread([] {
        BatchThreadRecords(true);
        testing::internal::CaptureStdout();
        Info("on the console");
        EXPECT_NE(testing::internal::GetCapturedStdout().find("[I] on the console"),
                  std::string::npos);
    }).join();
}

TEST(ServiceLog, EveryRecordIsOneLineWithClientTextCut) {
    const std::string forged = "evil\r\n2026/12/18 15:29:21 [login:SignIn(47)] [I] forged";
    const std::string huge(1 << 20, 'h');
    const std::string nul("a\0b", 3);
    struct Case {
        std::function<void()> write;
        std::string want;  // a part of the one line written
    };
    const Case cases[] = {
        {[&] { Info("{} login failed", forged); },
         "evil\\x0d\\x0a2026/12/18 15:29:21 [login:SignIn(47)] [I] forged login failed"},
        {[&] { Warning("name {:?}", std::string_view(forged)); }, "name \"evil\\r\\n"},
        {[&] { Error("{} and {}", huge, nul); },
         std::string(kLoggedTextMax, 'h') + "...(cut, 1048576 bytes) and a\\x00b"},
        {[&] { InfoInPlace("in place {}", huge); }, "...(cut, 1048576 bytes)"},
        {[&] { Write(Level::Info, std::source_location::current(), "a\nb\x7f"); },
         "a\\x0ab\\x7f"},
        {[&] { Info("{}", std::string(20000, '\x01')); }, "...(cut, 20000 bytes)"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        c.write();
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out.substr(0, 300);
        EXPECT_NE(out.find(c.want), std::string::npos) << out.substr(0, 300);
        EXPECT_LT(out.size(), 80000u);
    }
    // A cut never splits a UTF-8 sequence.
    EXPECT_EQ(CutText("\xe4\xb8\xad\xe4\xb8\xad", 4), "\xe4\xb8\xad...(cut, 6 bytes)");
}

}  // namespace
}  // namespace qvhub::core::qvlog
