#include "core/user_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core::userlog {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Contents(const UserLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.Get(1, 1 << 30).entries)
        out.insert(out.begin(), e.Content);
    return out;
}

std::string Read(const fs::path& p) {
    return platform::ReadFileLimited(p, 1 << 26).value();
}

void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<fs::path> Aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("userlog.data.bad-")) out.push_back(e.path());
    return out;
}

TEST(UserLog, RepeatsFoldIntoTheNewestEntry) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> adds;  // user, text
        std::vector<std::string> want;
    } cases[] = {
        {{{"a", "x"}, {"a", "x"}, {"a", "x"}}, {"x(2)"}},
        {{{"a", "x"}, {"b", "x"}}, {"x(1)"}},
        {{{"a", "x"}, {"a", "y"}, {"a", "x"}}, {"x", "y", "x"}},
        {{{"a", "abc"}, {"a", "ab"}}, {"abc", "ab"}},
        {{{"a", "x(7)"}, {"a", "x"}}, {"x(8)"}},
        {{{"a", "x(y)"}, {"a", "x"}}, {"x(y)", "x"}},
        {{{"a", ""}, {"a", ""}}, {"(1)"}},
    };
    for (const auto& c : cases) {
        UserLog log;
        std::int64_t t = 100;
        for (const auto& [user, text] : c.adds)
            ASSERT_TRUE(log.Add(1, t++, user, text));
        EXPECT_EQ(Contents(log), c.want);
    }

    UserLog log;
    log.Add(2, 100, "first", "same");
    log.Add(3, 200, "second", "same");
    const auto e = log.Get(1, 10).entries.at(0);
    EXPECT_EQ(e, (LogData{2, 100, "first", "same(1)"}));
}

TEST(UserLog, PagesNewestFirst) {
    UserLog log;
    for (int i = 0; i < 25; ++i)
        log.Add(1, i, "u", std::to_string(i));
    auto texts = [&](std::int64_t page, std::int64_t size) {
        auto p = log.Get(page, size);
        EXPECT_EQ(p.total, 25u);
        std::vector<std::string> out;
        for (const auto& e : p.entries)
            out.push_back(e.Content);
        return out;
    };
    const std::vector<std::string> first = {"24", "23", "22", "21", "20",
                                            "19", "18", "17", "16", "15"};
    EXPECT_EQ(texts(0, 10), first);
    EXPECT_EQ(texts(1, 10), first);
    EXPECT_EQ(texts(-5, 10), first);
    EXPECT_EQ(texts(3, 10), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
    EXPECT_TRUE(texts(4, 10).empty());
    EXPECT_TRUE(texts(2, 0).empty());
    EXPECT_TRUE(texts(1, -3).empty());
    EXPECT_TRUE(texts(INT64_MAX, INT64_MAX).empty());
    EXPECT_EQ(texts(1, INT64_MAX).size(), 25u);
}

TEST(UserLog, FullLogDropsItsOldestAndEverySavedFileLoads) {
    {
        UserLog log;
        for (std::size_t i = 0; i <= kMaxEntries; ++i)
            ASSERT_TRUE(log.Add(1, 1, "u", std::to_string(i)));
        EXPECT_EQ(log.Size(), kMaxEntries + 1);
        // A full list never refuses (an administrator's sign-in writes here): the oldest go.
        ASSERT_TRUE(log.Add(1, 1, "admin", "more"));
        EXPECT_EQ(log.Size(), kMaxEntries + 1);
        EXPECT_EQ(log.Get(1, 1).entries[0].Content, "more");
        EXPECT_EQ(log.Get(static_cast<std::int64_t>(kMaxEntries + 1), 1).entries[0].Content, "1");
    }

    test::TempDir dir;
    UserLog log(dir / "userlog.data");
    const std::string big(kMaxContentBytes - 8, 'z');
    const int added = 6000;  // about 49 MB encoded, past the file's limit
    for (int i = 0; i < added; ++i)
        ASSERT_TRUE(log.Add(1, 1, "u", big + std::to_string(i)));
    EXPECT_LT(log.Size(), 5000u);
    EXPECT_GT(log.Size(), 4900u);
    EXPECT_EQ(log.Get(1, 1).entries[0].Content, big + std::to_string(added - 1));
    // A fold that would pass the limit drops the oldest too.
    ASSERT_TRUE(log.Add(1, 1, "u", big + std::to_string(added - 1)));
    EXPECT_EQ(log.Get(1, 1).entries[0].Content, big + std::to_string(added - 1) + "(1)");
    ASSERT_TRUE(log.Save());
    EXPECT_LE(fs::file_size(dir / "userlog.data"), kMaxFileBytes);
    EXPECT_GT(fs::file_size(dir / "userlog.data"), kMaxFileBytes - 2 * kMaxContentBytes);
    UserLog again(dir / "userlog.data");
    again.Load();
    EXPECT_EQ(again.Size(), log.Size());
    EXPECT_TRUE(Aside(dir.path()).empty());
    // A text past the entry's limit is kept cut, with a mark.
    ASSERT_TRUE(log.Add(1, 1, "u", std::string(kMaxFileBytes, 'q')));
    const auto cut = log.Get(1, 1).entries[0].Content;
    EXPECT_LT(cut.size(), kMaxContentBytes + 64);
    EXPECT_TRUE(cut.ends_with("...(cut, 40960000 bytes)")) << cut.substr(cut.size() - 40);
}

TEST(UserLog, EntriesAreOneLineWithTheNameCut) {
    UserLog log;
    ASSERT_TRUE(log.Add(1, 1, std::string(10000, 'n') + "\r\n",
                        "evil\r\n2026/12/18 15:29:21 [login:SignIn(47)] [I] forged\x01"));
    const auto e = log.Get(1, 1).entries.at(0);
    EXPECT_EQ(e.Content, "evil\\x0d\\x0a2026/12/18 15:29:21 [login:SignIn(47)] [I] forged\\x01");
    EXPECT_LT(e.Username.size(), 700u);
    EXPECT_EQ(e.Username.find_first_of("\r\n"), std::string::npos);
}

TEST(UserLog, EntriesMadeBeforeTheLoadKeepTheMergedLogLoadable) {
    test::TempDir dir;
    const auto file = dir / "userlog.data";
    const std::string big(kMaxContentBytes - 8, 'f');
    {
        UserLog full(file);
        for (int i = 0; i < 6000; ++i)
            ASSERT_TRUE(full.Add(1, 1, "u", big + std::to_string(i)));
        ASSERT_TRUE(full.Save());
    }
    const auto fileEntries = [&] {
        UserLog l(file);
        l.Load();
        return l.Size();
    }();
    UserLog log(file);
    ASSERT_TRUE(log.Add(1, 2, "u", "early " + std::string(kMaxContentBytes - 100, 'e')));
    log.Load();
    // The oldest entry of the file goes; the early one stays, newest.
    EXPECT_EQ(log.Size(), fileEntries);
    EXPECT_TRUE(log.Get(1, 1).entries[0].Content.starts_with("early "));
    ASSERT_TRUE(log.Save());
    EXPECT_LE(fs::file_size(file), kMaxFileBytes);
    UserLog again(file);
    again.Load();
    EXPECT_EQ(again.Size(), fileEntries);
    EXPECT_TRUE(Aside(dir.path()).empty());
}

TEST(UserLog, PurgeDropsOldEntriesButNeverTheNewest) {
    test::TempDir dir;
    const auto file = dir / "userlog.data";
    UserLog log(file);
    EXPECT_TRUE(log.Purge(0));
    EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing written";

    for (int t : {10, 20, 30, 40})
        log.Add(1, t, "u", std::to_string(t));
    ASSERT_TRUE(log.Purge(25));
    EXPECT_EQ(Contents(log), (std::vector<std::string>{"30", "40"}));
    EXPECT_EQ(Read(file), R"([{"Level":1,"Time":30,"Username":"u","Content":"30"},)"
                          R"({"Level":1,"Time":40,"Username":"u","Content":"40"}])");
    ASSERT_TRUE(log.Purge(1000));
    EXPECT_EQ(Contents(log), std::vector<std::string>{"40"});

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserLog, SavesAndLoadsTheFile) {
    test::TempDir dir;
    const auto file = dir / "userlog.data";
    {
        UserLog log(file);
        log.Add(1, 1700000000, "admin", "===app start, version v4.0.3===");
        log.Add(3, 1700000001, "bob", "quote \" and \xff bad byte");
        ASSERT_TRUE(log.Save());
    }
    EXPECT_TRUE(Read(file).starts_with(
        R"([{"Level":1,"Time":1700000000,"Username":"admin","Content":"===app start, version v4.0.3==="},)"));

    UserLog log(file);
    log.Add(2, 1800000000, "early", "made before the load");
    log.Load();
    auto page = log.Get(1, 10);
    ASSERT_EQ(page.total, 3u);
    EXPECT_EQ(page.entries[0].Content, "made before the load");
    EXPECT_EQ(page.entries[1],
              (LogData{3, 1700000001, "bob", "quote \" and \xef\xbf\xbd bad byte"}));
    EXPECT_EQ(page.entries[2].Username, "admin");
    ASSERT_TRUE(log.Save()) << "the merged list is saved";
    UserLog again(file);
    again.Load();
    EXPECT_EQ(again.Size(), 3u);

    // Keys may be missing or null, as older files have them.
    Write(file, R"([{"Level":2,"Content":"x","Extra":1},{"Time":null}])");
    UserLog partial(file);
    partial.Load();
    EXPECT_EQ(partial.Size(), 2u);
    EXPECT_TRUE(Aside(dir.path()).empty());
}

TEST(UserLog, AFileThatCannotBeLoadedIsMovedAsideNotOverwritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"not JSON", [](const fs::path& f) { Write(f, "{broken"); }},
        {"wrong types", [](const fs::path& f) { Write(f, R"([{"Level":"high"}])"); }},
        {"out of range", [](const fs::path& f) { Write(f, R"([{"Level":4294967297}])"); }},
        {"not a list", [](const fs::path& f) { Write(f, R"({"Level":1})"); }},
        {"larger than the read cap",
         [](const fs::path& f) {
             Write(f, "[");
             fs::resize_file(f, kMaxFileBytes + 1);
         }},
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "userlog.data";
        c.make(file);
        const auto before = fs::is_regular_file(file) ? fs::file_size(file) : 0;

        UserLog log(file);
        log.Add(1, 5, "u", "kept");
        testing::internal::CaptureStdout();
        log.Load();
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("moved to"), std::string::npos) << out;
        EXPECT_EQ(Contents(log), std::vector<std::string>{"kept"});

        const auto aside = Aside(dir.path());
        ASSERT_EQ(aside.size(), 1u);
        if (before) {
            EXPECT_EQ(fs::file_size(aside[0]), before);
        }
        log.Add(1, 6, "u", "fresh");
        ASSERT_TRUE(log.Save());
        UserLog again(file);
        again.Load();
        EXPECT_EQ(Contents(again), (std::vector<std::string>{"kept", "fresh"}));
    }
}

TEST(UserLog, AFailedSaveIsTriedAgain) {
    test::TempDir dir;
    const auto file = dir / "sub" / "userlog.data";
    UserLog log(file);
    log.Add(1, 1, "u", "x");
    testing::internal::CaptureStdout();
    auto failed = log.Save();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "write " + file.string() + " err");
    fs::create_directory(dir / "sub");
    ASSERT_TRUE(log.Save());
    EXPECT_TRUE(fs::exists(file));
}

TEST(UserLog, SendWritesTheServiceLogAndTheList) {
    auto& log = ServiceUserLog();
    const auto before = log.Size();
    testing::internal::CaptureStdout();
    SendUserLog(0, "u", "debug only {}", 1);
    SendUserLog(1, "u", "info {}", 2);
    SendUserLog(2, "u", "warn {}", 3);
    SendUserLog(3, "u", "error {}", 4);
    const auto out = testing::internal::GetCapturedStdout();
    for (const char* record : {"[D] debug only 1", "[I] info 2", "[W] warn 3", "[E] error 4"})
        EXPECT_NE(out.find(record), std::string::npos) << record;
    EXPECT_NE(out.find("[user_log_test:TestBody("), std::string::npos) << out;
    ASSERT_EQ(log.Size(), before + 3);
    auto page = GetUserLog(1, 3);
    EXPECT_EQ(page.entries[0].Content, "error 4");
    EXPECT_EQ(page.entries[0].Level, 3);
    EXPECT_EQ(page.entries[2].Content, "info 2");
    EXPECT_NEAR(static_cast<double>(page.entries[0].Time), static_cast<double>(std::time(nullptr)),
                60);
}

TEST(UserLog, PurgeTaskSavesChangesAndStops) {
    test::TempDir dir;
    const auto file = dir / "userlog.data";
    UserLog log(file);
    log.Add(1, 1, "u", "ancient");
    log.Add(1, 2, "u", "old");
    {
        PurgeTask task(
            log, [] { return 0; }, std::chrono::milliseconds(10));
        for (int i = 0; i < 1000 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(Contents(log), std::vector<std::string>{"old"});
        log.Add(1, std::time(nullptr) + 3600, "u", "late");
    }
    // Stopping saves what the last pass had not (a pass may have dropped "old" since).
    UserLog again(file);
    again.Load();
    ASSERT_FALSE(Contents(again).empty());
    EXPECT_EQ(Contents(again).back(), "late");
}

TEST(UserLog, LoadAtStartReadsTheConfFolder) {
    test::TempDir dir;
    Write(dir / "userlog.data", R"([{"Level":1,"Time":5,"Username":"admin","Content":"before"}])");
    testing::internal::CaptureStdout();
    LoadUserLogDB(dir.path(), [] { return 30; });
    SendUserLog(1, "admin", "after");
    StopUserLogTask();
    testing::internal::GetCapturedStdout();
    const auto text = Read(dir / "userlog.data");
    EXPECT_NE(text.find(R"("Content":"before"},)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Content":"after"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvhub::core::userlog
