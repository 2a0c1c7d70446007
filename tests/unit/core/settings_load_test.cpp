#include "core/settings_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/settings_defaults.h"
#include "platform/atomic_file.h"
#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

class SettingsLoadTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(conf()); }
    std::filesystem::path conf() const { return home / "conf"; }

    // One start of the service's settings part; answers the live record.
    TotalAllData Start() {
        NormaliseContext cx;
        cx.confDir = conf();
        cx.adminPasswordDigest = Md5Hex("qvhub@8866");
        cx.p2pServerAddr = "127.0.0.30:6999";
        cx.managementHost = "manage.invalid";
        DefaultInputs in;
        in.adminPasswordDigest = cx.adminPasswordDigest;
        in.adminSyncToken = "0123456789abcdef";
        SettingsStore store;
        EXPECT_TRUE(LoadSettings(store, conf(), MakeBuiltinDefaults(in), cx));
        return store.Snapshot();
    }

    TotalAllData ReadCfg() {
        TotalAllData out;
        DecodeReport report;
        auto text = platform::ReadFileLimited(conf() / "qvhub.cfg", kConfigFileMaxBytes);
        EXPECT_TRUE(text.has_value());
        EXPECT_TRUE(DecodeText(text.value_or(""), out, report, nullptr));
        return out;
    }
    void EditCfg(int webPort) {
        TotalAllData c = ReadCfg();
        c.BasicData.WebPort = webPort;
        std::ofstream(conf() / "qvhub.cfg") << EncodeConfig(c);
    }

    test::TempDir home;
};

TEST_F(SettingsLoadTest, FirstStartFillsDatabaseAndWritesTheFile) {
    const TotalAllData live = Start();
    EXPECT_TRUE(ConfigFileMissing());
    EXPECT_EQ(live.ProHeader.ProductName, "qvhub");
    EXPECT_EQ(live.P2PClient.size(), 5u);
    ASSERT_EQ(live.UserInfo.size(), 1u);
    EXPECT_EQ(live.UserInfo[0].Index, 1);
    EXPECT_TRUE(live.UserInfo[0].IsSuperAdmin);
    EXPECT_EQ(live.BasicData.TmpStorage, (home.path() / "tmpStorage").string());
    EXPECT_EQ(ReadCfg(), live);

    struct stat st {};
    ASSERT_EQ(::stat((conf() / "qvhub-config.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((conf() / "qvhub.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsLoadTest, FileEditsCountOnlyWhenTheDatabaseIsGone) {
    Start();
    EditCfg(18866);
    EXPECT_EQ(Start().BasicData.WebPort, 8866);  // the database holds the settings

    EditCfg(18866);
    std::filesystem::remove(conf() / "qvhub-config.db");
    const TotalAllData rebuilt = Start();
    EXPECT_EQ(rebuilt.BasicData.WebPort, 18866);
    EXPECT_EQ(Start().BasicData.WebPort, 18866);
}

TEST_F(SettingsLoadTest, RecoveryFileReplacesTheFileOnlyWhenItPassesTheCheck) {
    Start();
    std::ofstream(conf() / "qvhub.cfg.recover") << R"({"admin": {"webPort": 1}})";
    Start();
    EXPECT_TRUE(std::filesystem::exists(conf() / "qvhub.cfg.recover"));  // no "moduleUnload"

    TotalAllData restored = ReadCfg();
    restored.BasicData.WebPort = 28866;
    std::ofstream(conf() / "qvhub.cfg.recover") << EncodeConfig(restored);
    EXPECT_EQ(Start().BasicData.WebPort, 28866);
    EXPECT_FALSE(std::filesystem::exists(conf() / "qvhub.cfg.recover"));
}

TEST_F(SettingsLoadTest, RestoreWinsOverTheDatabaseWhichIsKeptAside) {
    Start();
    TotalAllData restored = ReadCfg();
    restored.BasicData.WebPort = 28866;
    UserInfo bob;
    bob.Username = "bob";
    restored.UserInfo.push_back(bob);
    std::ofstream(conf() / "qvhub.cfg.recover") << EncodeConfig(restored);
    std::ofstream(conf() / "qvhub.cfg.recover.keep") << EncodeConfig(restored);

    const TotalAllData live = Start();
    EXPECT_EQ(live.BasicData.WebPort, 28866);
    ASSERT_EQ(live.UserInfo.size(), 2u);
    EXPECT_EQ(live.UserInfo[1].Username, "bob");
    EXPECT_EQ(SettingsDb(conf() / "qvhub-config.db").LoadAll<UserInfo>().value().size(), 2u);

    // A second restore keeps both earlier databases.
    std::filesystem::rename(conf() / "qvhub.cfg.recover.keep", conf() / "qvhub.cfg.recover");
    Start();
    std::vector<TotalAllData> kept;
    for (const auto& e : std::filesystem::directory_iterator(conf())) {
        if (!e.path().filename().string().starts_with("qvhub-config.db.bak-")) continue;
        SettingsDb old(e.path());
        auto basic = old.LoadOne<BasicData>();
        ASSERT_TRUE(basic);
        kept.emplace_back().BasicData = *basic;
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                            [](const TotalAllData& d) { return d.BasicData.WebPort == 8866; }));
    EXPECT_EQ(Start().BasicData.WebPort, 28866);  // no recovery file: the new database holds
}

TEST_F(SettingsLoadTest, EmptiedDatabaseGetsItsSectionsAndTheAdministratorBack) {
    Start();
    std::filesystem::remove(conf() / "qvhub-config.db");
    { std::ofstream empty(conf() / "qvhub-config.db"); }
    const TotalAllData live = Start();
    EXPECT_EQ(live.BasicData.Index, 1);
    EXPECT_EQ(live.BasicData.WebPort, 8866);
    ASSERT_EQ(live.UserInfo.size(), 1u);
    EXPECT_EQ(live.UserInfo[0].Username, "admin");

    SettingsDb db(conf() / "qvhub-config.db");
    auto users = db.LoadAll<UserInfo>();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].Password, Md5Hex("qvhub@8866"));
    auto reverse = db.LoadOne<ReverseProxy>();
    ASSERT_TRUE(reverse);
    EXPECT_EQ(reverse->Index, 1);
}

// A hand-written or older file: user records without "isSuperAdmin". Each is read over a
// record of its own, never over the default administrator's, so none inherits its mark
// and none is removed as a stale super administrator.
TEST_F(SettingsLoadTest, UsersWithoutTheSuperAdministratorKeySurviveTwoStarts) {
    std::ofstream(conf() / "qvhub.cfg") << R"({"admin": {"username": "admin"},
        "user": [{"username": "u1", "password": "0123456789abcdef0123456789abcdef"},
                 {"username": "u2", "password": "fedcba9876543210fedcba9876543210",
                  "IsAdmin": true},
                 {"username": "admin", "password": "00112233445566778899aabbccddeeff"}],
        "moduleUnload": {}})";
    for (int start = 1; start <= 2; ++start) {
        const TotalAllData live = Start();
        std::vector<std::string> names;
        for (const auto& u : live.UserInfo) {
            names.push_back(u.Username);
            EXPECT_EQ(u.IsSuperAdmin, u.Username == "admin") << u.Username << " start " << start;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"u1", "u2", "admin"})) << "start " << start;
        // Nothing of the default administrator leaks into another record.
        EXPECT_EQ(live.UserInfo[0].Password, "0123456789abcdef0123456789abcdef");
        EXPECT_FALSE(live.UserInfo[0].IsAdmin);
        EXPECT_TRUE(live.UserInfo[1].IsAdmin);
        EXPECT_EQ(live.UserInfo[2].Password, "00112233445566778899aabbccddeeff");
        EXPECT_EQ(ReadCfg().UserInfo.size(), 3u);
    }
}

}  // namespace
}  // namespace qvhub::core
