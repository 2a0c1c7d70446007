#include "core/settings_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/settings_defaults.h"
#include "platform/atomic_file.h"
#include "support/fixed_defaults.h"
#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

TotalAllData Defaults() {
    return test::FixedDefaults();
}

UserInfo User(std::string name) {
    UserInfo u;
    u.Username = std::move(name);
    return u;
}

TotalAllData ReadCfg(const std::filesystem::path& file) {
    TotalAllData out;
    DecodeReport report;
    std::string syntax;
    auto text = platform::ReadFileLimited(file, kConfigFileMaxBytes);
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(DecodeText(text.value_or(""), out, report, &syntax)) << syntax;
    EXPECT_TRUE(report.ok());
    return out;
}

TotalAllData ReadDb(const std::filesystem::path& file) {
    SettingsDb db(file);
    TotalAllData out;
    EXPECT_TRUE(LoadAdminData(db, out));
    return out;
}

class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetConfigFilePath(cfg());
        ASSERT_TRUE(store.Load(dbFile(), Defaults()));
        ASSERT_EQ(store.SaveConfig(), SaveOutcome::Written);
    }
    std::filesystem::path dbFile() const { return dir / "qvhub-config.db"; }
    std::filesystem::path cfg() const { return dir / "qvhub.cfg"; }

    test::TempDir dir;
    SettingsStore store;
};

TEST_F(SettingsStoreTest, ChangeOfASectionReachesDatabaseAndFile) {
    ASSERT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 18900; }));
    EXPECT_EQ(store.Get(&TotalAllData::DavData).Port, 18900);
    EXPECT_EQ(ReadDb(dbFile()).DavData.Port, 18900);
    EXPECT_EQ(ReadCfg(cfg()).DavData.Port, 18900);
    EXPECT_TRUE(store.Read([](const TotalAllData& s) { return s.DavData.Port == 18900; }));
}

TEST_F(SettingsStoreTest, FailedSaveOrRefusedChangePutsTheSectionBack) {
    const std::string before = platform::ReadFileLimited(cfg(), kConfigFileMaxBytes).value();

    auto refused = store.Update(&TotalAllData::DavData, [](DavData& d) -> Status {
        d.Port = 1;
        return Fail("端口无效");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "端口无效");
    EXPECT_EQ(store.Get(&TotalAllData::DavData).Port, 8900);

    // Another process holds the database's write lock past the one-second wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto failed = store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 2; });
    auto failedAdd = store.Add(&TotalAllData::UserInfo, User("bob"));
    auto failedEdit = store.UpdateElement(&TotalAllData::UserInfo, "admin",
                                          [](UserInfo& u) { u.Nickname = "x"; });
    auto failedRemove = store.Remove(&TotalAllData::UserInfo, "admin");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("加载DB失败:打开数据库失败: "));
    ASSERT_FALSE(failedAdd);
    ASSERT_FALSE(failedEdit);
    ASSERT_FALSE(failedRemove);
    const TotalAllData live = store.Snapshot();
    EXPECT_EQ(live.DavData.Port, 8900);
    ASSERT_EQ(live.UserInfo.size(), 1u);
    EXPECT_EQ(live.UserInfo[0].Nickname, "");
    EXPECT_EQ(platform::ReadFileLimited(cfg(), kConfigFileMaxBytes).value(), before);
    EXPECT_EQ(ReadDb(dbFile()), live);
}

TEST_F(SettingsStoreTest, AThrowingChangePutsTheSectionBackAndTheStoreGoesOn) {
    EXPECT_THROW(store.Update(&TotalAllData::DavData,
                              [](DavData& d) {
                                  d.Port = 3;
                                  throw std::runtime_error("callback failed");
                              }),
                 std::runtime_error);
    EXPECT_THROW(store.UpdateElement(&TotalAllData::UserInfo, "admin",
                                     [](UserInfo& u) {
                                         u.Nickname = "x";
                                         throw std::runtime_error("callback failed");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(store.Get(&TotalAllData::DavData).Port, 8900);
    EXPECT_EQ(store.Find(&TotalAllData::UserInfo, "admin")->Nickname, "");
    EXPECT_EQ(ReadDb(dbFile()), store.Snapshot());
    EXPECT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 4; }));
    EXPECT_EQ(ReadDb(dbFile()).DavData.Port, 4);
}

TEST_F(SettingsStoreTest, InvalidUtf8IsStoredReplacedAndLaterSavesWork) {
    // "%FF" decoded from a form: not UTF-8.
    ASSERT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Protocol = "a\xff"; }));
    ASSERT_TRUE(store.Add(&TotalAllData::UserInfo, User("b\xffob")));
    ASSERT_TRUE(store.UpdateElement(&TotalAllData::UserInfo, "b\xffob",
                                    [](UserInfo& u) { u.Nickname = "n\xfe"; }));
    ASSERT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 5; }));
    const TotalAllData stored = ReadDb(dbFile());
    EXPECT_EQ(stored.DavData.Protocol, "a\uFFFD");
    EXPECT_EQ(stored.DavData.Port, 5);
    ASSERT_EQ(stored.UserInfo.size(), 2u);
    EXPECT_EQ(stored.UserInfo[1].Username, "b\uFFFDob");
    EXPECT_EQ(stored.UserInfo[1].Nickname, "n\uFFFD");
    EXPECT_TRUE(store.Remove(&TotalAllData::UserInfo, "b\xffob"));
    EXPECT_EQ(ReadDb(dbFile()).UserInfo.size(), 1u);
}

TEST_F(SettingsStoreTest, ListElementsAreAddedChangedAndRemovedByTheirKey) {
    auto bob = store.Add(&TotalAllData::UserInfo, User("bob"));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Index, 2);
    UserInfo copied = *bob;  // a copy of another element brings that element's id along
    copied.Username = "bobby";
    auto bobby = store.Add(&TotalAllData::UserInfo, copied);
    ASSERT_TRUE(bobby);
    EXPECT_EQ(bobby->Index, 3);
    ASSERT_TRUE(store.Remove(&TotalAllData::UserInfo, "bobby"));
    auto dup = store.Add(&TotalAllData::UserInfo, User("bob"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "Username=bob 的记录已存在");

    ASSERT_TRUE(store.UpdateElement(&TotalAllData::UserInfo, "bob",
                                    [](UserInfo& u) { u.Username = "robert"; }));
    EXPECT_FALSE(store.Find(&TotalAllData::UserInfo, "bob"));
    EXPECT_EQ(store.Find(&TotalAllData::UserInfo, "robert")->Index, 2);
    auto missing = store.UpdateElement(&TotalAllData::UserInfo, "bob", [](UserInfo&) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Username=bob 的记录不存在");

    MappingData m;
    m.Name = "ssh";
    ASSERT_TRUE(store.Add(&TotalAllData::MappingData, m));
    EXPECT_EQ(ReadCfg(cfg()).MappingData.size(), 1u);  // the file already has it
    ASSERT_TRUE(store.Remove(&TotalAllData::MappingData, "ssh"));
    auto gone = store.Remove(&TotalAllData::MappingData, "ssh");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Name=ssh 的记录不存在");

    const TotalAllData live = store.Snapshot();
    EXPECT_EQ(live.MappingData.size(), 0u);
    EXPECT_EQ(ReadDb(dbFile()), live);
    EXPECT_EQ(ReadCfg(cfg()), live);
}

std::vector<std::string> Names(const List<UserInfo>& users) {
    std::vector<std::string> out;
    for (const auto& u : users)
        out.push_back(u.Username);
    return out;
}

// The account operations save first and change memory after; the file must still show
// the unit's outcome, not the state of the moment of the save.
TEST_F(SettingsStoreTest, ATransactionWritesTheFileOnceItsChangesAreMade) {
    ASSERT_TRUE(store.Add(&TotalAllData::UserInfo, User("csrf2")));
    store.Transact([](TotalAllData& live, SettingsDb& db) {
        UserInfo late = User("late1");
        EXPECT_TRUE(db.AddDBByField(late, "Username", "late1"));
        live.UserInfo.push_back(late);
        EXPECT_TRUE(db.DeleteDBByField<UserInfo>("Username", "csrf2"));
        std::erase_if(live.UserInfo, [](const UserInfo& u) { return u.Username == "csrf2"; });
        return 0;
    });
    const std::vector<std::string> want = {"admin", "late1"};
    EXPECT_EQ(Names(store.Snapshot().UserInfo), want);
    EXPECT_EQ(Names(ReadDb(dbFile()).UserInfo), want);
    EXPECT_EQ(Names(ReadCfg(cfg()).UserInfo), want);

    // A unit that saves nothing writes nothing; the hook is back for the next save.
    std::filesystem::remove(cfg());
    store.Transact([](TotalAllData&, SettingsDb&) { return 0; });
    EXPECT_FALSE(std::filesystem::exists(cfg()));
    ASSERT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 18901; }));
    EXPECT_EQ(ReadCfg(cfg()).DavData.Port, 18901);
}

TEST_F(SettingsStoreTest, LockedFileKeepsTheStateOfTheMomentOfLocking) {
    ASSERT_TRUE(store.SetConfigFileLock(true));
    EXPECT_TRUE(ReadCfg(cfg()).BasicData.LockConfigFile);
    ASSERT_TRUE(store.Update(&TotalAllData::DavData, [](DavData& d) { d.Port = 18900; }));
    EXPECT_EQ(ReadCfg(cfg()).DavData.Port, 8900);
    EXPECT_EQ(ReadDb(dbFile()).DavData.Port, 18900);  // the database takes every save

    ASSERT_TRUE(store.SetConfigFileLock(false));
    const TotalAllData fromFile = ReadCfg(cfg());
    EXPECT_FALSE(fromFile.BasicData.LockConfigFile);
    EXPECT_EQ(fromFile.DavData.Port, 18900);
}

TEST_F(SettingsStoreTest, ConcurrentChangesReadsAndSavesLeaveDatabaseAndFileAgreeing) {
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            check(store
                      .Update(&TotalAllData::BasicData,
                              [&](BasicData& b) { b.MaxSearchNum = 1000 + i; })
                      .has_value());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            check(store.Update(&TotalAllData::DavData, [&](DavData& d) { d.Port2 = 20000 + i; })
                      .has_value());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string name = "user" + std::to_string(i);
            check(store.Add(&TotalAllData::UserInfo, User(name)).has_value());
            if (i % 2 == 0) check(store.Remove(&TotalAllData::UserInfo, name).has_value());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            check(store
                      .UpdateElement(&TotalAllData::UserInfo, "admin",
                                     [&](UserInfo& u) { u.LoginTime = i; })
                      .has_value());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            MappingData m;
            m.Name = "map" + std::to_string(i);
            check(store.Add(&TotalAllData::MappingData, m).has_value());
            check(store
                      .UpdateElement(&TotalAllData::MappingData, m.Name,
                                     [&](MappingData& e) { e.TargetPort = i; })
                      .has_value());
        }
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds * 4; ++i) {
                auto users = store.Get(&TotalAllData::UserInfo);
                check(!users.empty());
                check(!EncodeConfig(store.Snapshot()).empty());
                store.Read([&](const TotalAllData& s) { check(s.DavData.Port == 8900); });
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            check(store.SaveConfig() == SaveOutcome::Written);
    });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    const TotalAllData live = store.Snapshot();
    EXPECT_EQ(live.BasicData.MaxSearchNum, 1000 + kRounds - 1);
    EXPECT_EQ(live.UserInfo.size(), 1u + kRounds / 2);
    EXPECT_EQ(live.MappingData.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(ReadDb(dbFile()), live);
    EXPECT_EQ(ReadCfg(cfg()), live);
}

// The store's child process is killed in the middle of a burst of saves, again and
// again; every time the file parses and the database opens with everything it
// acknowledged.
TEST(SettingsStoreCrash, KilledDuringSavesLeavesReadableFileAndDatabase) {
    test::TempDir dir;
    const auto dbFile = dir / "qvhub-config.db";
    const auto cfg = dir / "qvhub.cfg";
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            SetConfigFilePath(cfg);
            SettingsStore store;
            if (!store.Load(dbFile, Defaults())) ::_exit(2);
            for (int i = 0;; ++i) {
                const std::string name = "r" + std::to_string(round) + "u" + std::to_string(i);
                bool ok =
                    store.Add(&TotalAllData::UserInfo, User(name)).has_value() &&
                    store
                        .Update(&TotalAllData::BasicData, [&](BasicData& b) { b.MaxSearchNum = i; })
                        .has_value();
                char c = ok ? '+' : '!';
                if (::write(fds[1], &c, 1) != 1) ::_exit(3);
            }
        }
        ::close(fds[1]);
        int acknowledged = 0;
        const int wanted = 3 + (round * 7) % 17;
        char c = 0;
        while (acknowledged < wanted && ::read(fds[0], &c, 1) == 1) {
            ASSERT_EQ(c, '+');
            ++acknowledged;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_EQ(acknowledged, wanted) << "the child stopped early, status " << status;

        const TotalAllData fromCfg = ReadCfg(cfg);
        EXPECT_FALSE(fromCfg.UserInfo.empty());
        SettingsDb db(dbFile);
        auto users = db.LoadAll<UserInfo>();
        ASSERT_TRUE(users) << users.error().message;
        int mine = 0;
        for (const auto& u : *users)
            mine += u.Username.starts_with("r" + std::to_string(round) + "u");
        EXPECT_GE(mine, wanted);
    }
}

}  // namespace
}  // namespace qvhub::core
