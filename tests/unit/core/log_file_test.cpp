#include "core/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core::qvlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Local noon of a day relative to today. Files get the real clock's change times: a
// clock days behind it makes them young, one weeks ahead makes them old.
system_clock::time_point NoonIn(int daysAhead) {
    std::time_t t = system_clock::to_time_t(system_clock::now() + std::chrono::days(daysAhead));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_hour = 12, tm.tm_min = 0, tm.tm_sec = 0, tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

std::string DayOf(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

void SetMtime(const fs::path& p, system_clock::time_point t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string Read(const fs::path& p) {
    return platform::ReadFileLimited(p, 1 << 20).value_or("<missing>");
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

class LogFileTest : public testing::Test {
  protected:
    std::unique_ptr<LogFile> Open(std::int64_t maxDays, std::int64_t maxLines = 1000000,
                                  std::int64_t maxSize = std::int64_t{256} << 20,
                                  std::int64_t maxTotal = std::int64_t{1} << 30) {
        auto f = LogFile::Open({.path = path_.string(),
                                .maxDays = maxDays,
                                .maxLines = maxLines,
                                .maxSize = maxSize,
                                .maxTotal = maxTotal,
                                .clock = [this] { return now_; }});
        EXPECT_TRUE(f.has_value()) << f.error().message;
        return f ? std::move(*f) : nullptr;
    }

    test::TempDir dir_;
    fs::path path_ = dir_ / "logs/svc.txt";  // the folder is made by the output
    system_clock::time_point now_ = NoonIn(-3);
};

TEST_F(LogFileTest, RotatesWhenTheDayChanges) {
    const auto day1 = now_;
    auto log = Open(7);
    log->Write("a1\n");
    now_ += 11h + 59min;  // 23:59 the same day
    log->Write("a2\n");
    now_ += 2min;  // past midnight
    log->Write("b1\n");
    const auto day2 = now_;
    now_ += 24h;
    log->Write("c1\n");
    EXPECT_EQ(Read(path_.string() + "." + DayOf(day1) + ".001"), "a1\na2\n");
    EXPECT_EQ(Read(path_.string() + "." + DayOf(day2) + ".001"), "b1\n");
    EXPECT_EQ(Read(path_), "c1\n");
}

TEST_F(LogFileTest, RotatesByLinesAndBySizeWithRisingNumbers) {
    const auto day = DayOf(now_);
    {
        auto log = Open(7, /*maxLines=*/2);
        for (auto r : {"1\n", "2\n", "3\n", "4\n", "5\n"})
            log->Write(r);
        EXPECT_EQ(Read(path_.string() + "." + day + ".001"), "1\n2\n");
        EXPECT_EQ(Read(path_.string() + "." + day + ".002"), "3\n4\n");
        EXPECT_EQ(Read(path_), "5\n");
    }
    // Reopened, the existing lines count, and taken numbers are skipped.
    SetMtime(path_, now_);
    {
        auto log = Open(7, /*maxLines=*/2);
        log->Write("6\n");
        log->Write("7\n");
        EXPECT_EQ(Read(path_.string() + "." + day + ".003"), "5\n6\n");
        EXPECT_EQ(Read(path_), "7\n");
    }
    fs::remove_all(path_.parent_path());
    {
        auto log = Open(7, 1000000, /*maxSize=*/10);
        for (auto r : {"12345678\n", "abcdefgh\n", "ABCDEFGH\n"})
            log->Write(r);
        EXPECT_EQ(Read(path_.string() + "." + day + ".001"), "12345678\nabcdefgh\n");
        EXPECT_EQ(Read(path_), "ABCDEFGH\n");
    }
}

TEST_F(LogFileTest, FileOfAnEarlierDayIsRotatedUnderItsOwnDate) {
    fs::create_directories(path_.parent_path());
    ASSERT_TRUE(platform::WriteFileAtomic(path_, "old\n"));
    const auto earlier = now_ - 72h;
    SetMtime(path_, earlier);
    auto log = Open(7);
    log->Write("new\n");
    EXPECT_EQ(Read(path_.string() + "." + DayOf(earlier) + ".001"), "old\n");
    EXPECT_EQ(Read(path_), "new\n");
}

TEST_F(LogFileTest, RotationDeletesOnlyOldFilesOfThisLog) {
    const auto dir = path_.parent_path();
    fs::create_directories(dir);
    auto put = [&](const std::string& name, std::chrono::hours age) {
        ASSERT_TRUE(platform::WriteFileAtomic(dir / name, "x\n"));
        SetMtime(dir / name, now_ - age);
    };
    put("svc.txt.2020-01-01.001", 24h * 3);       // older than 2 days: goes
    put("svc.txt.2020-01-02.001", 24h * 2 + 1h);  // goes
    put("svc.txt.2020-01-03.001", 24h * 2 - 1h);  // kept
    put("svc.txt.bak", 24h * 10);                 // same beginning: goes
    put("other.txt", 24h * 10);                   // another log: kept
    put("svc.tx", 24h * 10);                      // shorter name: kept
    fs::create_directories(dir / "svc.txt.folder");
    SetMtime(dir / "svc.txt.folder", now_ - 24h * 10);

    auto log = Open(2, /*maxLines=*/1);
    log->Write("1\n");
    EXPECT_EQ(Names(dir).size(), 8u);  // no rotation yet, nothing deleted
    log->Write("2\n");
    EXPECT_EQ(Names(dir), (std::set<std::string>{"svc.txt", "svc.txt." + DayOf(now_) + ".001",
                                                 "svc.txt.2020-01-03.001", "other.txt", "svc.tx",
                                                 "svc.txt.folder"}));
}

TEST_F(LogFileTest, RotationKeepsTheLogsFilesWithinTheirTotalOldestGoingFirst) {
    const auto dir = path_.parent_path();
    fs::create_directories(dir);
    auto put = [&](const std::string& name, std::chrono::hours age) {
        ASSERT_TRUE(platform::WriteFileAtomic(dir / name, std::string(99, 'x') + "\n"));
        SetMtime(dir / name, now_ - age);
    };
    put("svc.txt.a.001", 5h);  // oldest: goes first
    put("svc.txt.a.002", 4h);  // goes
    put("svc.txt.a.003", 3h);  // kept
    put("other.txt", 10h);     // another log: kept whatever its size
    // The rotation leaves a fourth file of 100 bytes; 250 bytes in all keep the two newest.
    auto log = Open(7, /*maxLines=*/1, std::int64_t{256} << 20, /*maxTotal=*/250);
    log->Write(std::string(99, 'l') + "\n");
    log->Write("2\n");
    EXPECT_EQ(Names(dir), (std::set<std::string>{"svc.txt", "svc.txt." + DayOf(now_) + ".001",
                                                 "svc.txt.a.003", "other.txt"}));
}

TEST_F(LogFileTest, KeepingNoDaysNeverDeletesTheLiveFile) {
    // The live file's real change time lies weeks before the clock's "now", so with 0
    // days everything of this log but the live file is old enough to go.
    now_ = NoonIn(30);
    auto log = Open(0, /*maxLines=*/1);
    log->Write("1\n");
    log->Write("2\n");
    log->Write("3\n");
    EXPECT_EQ(Names(path_.parent_path()), std::set<std::string>{"svc.txt"});
    EXPECT_EQ(Read(path_), "3\n");
}

TEST_F(LogFileTest, UnopenableFileIsAnError) {
    fs::create_directories(path_);  // a folder where the file should be
    EXPECT_FALSE(LogFile::Open({.path = path_.string(), .clock = {}}).has_value());
    ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "plain", "x"));
    EXPECT_FALSE(
        LogFile::Open({.path = (dir_ / "plain/svc.txt").string(), .clock = {}}).has_value());
}

}  // namespace
}  // namespace qvhub::core::qvlog
