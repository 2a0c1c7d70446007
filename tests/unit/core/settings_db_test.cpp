#include "core/settings_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "core/config_file.h"
#include "core/settings_defaults.h"
#include "support/fixed_defaults.h"
#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

TotalAllData Defaults() {
    TotalAllData d = test::FixedDefaults();
    d.LocalTunnelServer.Index = 1;
    d.LocalTunnelServer.ListenPort = 9960;
    d.LocalTunnelClient.Index = 1;
    d.LocalTunnelClient.OfficialPort = 9960;
    return d;
}

UserInfo User(std::string name) {
    UserInfo u;
    u.Username = std::move(name);
    return u;
}

class SettingsDbTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return dir / "qvhub-config.db"; }
    test::TempDir dir;
    int saves = 0;
    SettingsDb db{dir / "qvhub-config.db", [this] { ++saves; }};
};

TEST_F(SettingsDbTest, ListElementsGetIdsThatAreNeverReused) {
    UserInfo a = User("alice"), b = User("bob"), c = User("carol");
    ASSERT_TRUE(db.AddDBByField(a, "Username", "alice"));
    ASSERT_TRUE(db.AddDBByField(b, "Username", "bob"));
    EXPECT_EQ(a.Index, 1);
    EXPECT_EQ(b.Index, 2);
    ASSERT_TRUE(db.DeleteDBByField<UserInfo>("Username", "bob"));
    ASSERT_TRUE(db.AddDBByField(c, "Username", "carol"));
    EXPECT_EQ(c.Index, 3);
    EXPECT_EQ(saves, 4);

    auto all = db.LoadAll<UserInfo>();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].Username, "alice");
    EXPECT_EQ((*all)[1].Index, 3);
    EXPECT_EQ((*all)[1].Username, "carol");

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsDbTest, RefusalsAnswerTheirTextsAndStoreNothing) {
    UserInfo a = User("alice");
    ASSERT_TRUE(db.AddDBByField(a, "Username", "alice"));
    saves = 0;

    UserInfo again = User("alice");
    again.Nickname = "second";
    auto s = db.AddDBByField(again, "Username", "alice");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Username=alice 的记录已存在");

    s = db.DeleteDBByField<P2PClient>("Name", "Name9");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Name=Name9 的记录不存在");

    s = db.UpdateDBByField(User("nobody"), "Username", "nobody");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Username=nobody 的记录不存在");

    s = db.AddDBByField(again, "NoSuchField", "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "结构体不存在字段: NoSuchField");
    s = db.DeleteDBByField<UserInfo>("NoSuchField", "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "字段 NoSuchField 不存在于结构体中");

    // Id 0 would store a second record with a name already held: refused by the index.
    s = db.UpdateDBByField(again, "Username", "alice");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("更新失败: ")) << s.error().message;

    // A single-record section without its id.
    s = db.UpdateDBByOne(ReverseProxy{});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("更新失败: ")) << s.error().message;

    EXPECT_EQ(saves, 0);
    auto all = db.LoadAll<UserInfo>();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].Nickname, "");
}

TEST_F(SettingsDbTest, UpdateReplacesByIdAndLooksUpAnyField) {
    UserInfo a = User("alice");
    a.Nickname = "Al";
    ASSERT_TRUE(db.AddDBByField(a, "Username", "alice"));
    a.Username = "alicia";  // renaming keeps the id
    ASSERT_TRUE(db.UpdateDBByField(a, "Nickname", "Al"));
    auto all = db.LoadAll<UserInfo>();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].Username, "alicia");

    OfficialInfo o1{0, "one", "10.0.0.1"}, o2{0, "two", "10.0.0.1"};
    ASSERT_TRUE(db.AddDBByField(o1, "Name", "one"));
    ASSERT_TRUE(db.AddDBByField(o2, "Name", "two"));                      // the address may repeat
    ASSERT_TRUE(db.DeleteDBByField<OfficialInfo>("IpAddr", "10.0.0.1"));  // the first match
    auto left = db.LoadAll<OfficialInfo>();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].Name, "two");
}

TEST_F(SettingsDbTest, FileLockHeldElsewhereFailsAfterTheWaitWithTheOpenText) {
    UserInfo a = User("alice");
    ASSERT_TRUE(db.AddDBByField(a, "Username", "alice"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    BasicData b;
    b.Index = 1;
    auto s = db.UpdateDBByOne(b);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("加载DB失败:打开数据库失败: ")) << s.error().message;
    EXPECT_TRUE(db.UpdateDBByOne(b));
}

TEST_F(SettingsDbTest, FirstStartFillsTheDatabaseFromTheDefaults) {
    const TotalAllData defaults = Defaults();
    TotalAllData live;
    ASSERT_TRUE(LoadStormDB(db, defaults, live));
    EXPECT_EQ(saves, 0);  // the configuration file is written once, after the load

    TotalAllData want = defaults;
    for (int32_t* id : {&want.BasicData.Index, &want.LocalServer.Index, &want.SelectServer.Index,
                        &want.LogData.Index, &want.ProxyData.Index, &want.Socks5Data.Index,
                        &want.DavData.Index, &want.BRServer.Index, &want.P2PServer.Index,
                        &want.ServerConfig.Index, &want.DNSConfig.Index, &want.TunnelClient.Index,
                        &want.TunnelServer.Index, &want.GSyncConfig.Index, &want.ProHeader.Index,
                        &want.ModuleUnload.Index, &want.UserInfo[0].Index})
        *id = 1;
    EXPECT_EQ(live, want);
    EXPECT_EQ(live.ReverseProxy.Index, 1);  // saved with its id, so later saves work
}

TEST_F(SettingsDbTest, ExistingFileLackingSectionsGetsThemAndKeepsTheRest) {
    { std::ofstream empty(file()); }
    const TotalAllData defaults = Defaults();
    TotalAllData live;
    ASSERT_TRUE(LoadStormDB(db, defaults, live));
    EXPECT_EQ(live.BasicData.Index, 1);
    EXPECT_EQ(live.BasicData.WebPort, 8866);
    EXPECT_EQ(live.LocalTunnelServer.ListenPort, 9960);
    EXPECT_EQ(live.LocalTunnelClient.OfficialPort, 9960);
    EXPECT_TRUE(live.UserInfo.empty());  // lists are not filled into an existing file

    // A changed section survives the next start; only missing ones are added.
    live.LocalTunnelServer.ListenPort = 19960;
    ASSERT_TRUE(db.UpdateDBByOne(live.LocalTunnelServer));
    TotalAllData next;
    ASSERT_TRUE(LoadStormDB(db, defaults, next));
    EXPECT_EQ(next.LocalTunnelServer.ListenPort, 19960);
}

TEST_F(SettingsDbTest, DeletedDatabaseIsRebuiltFromTheConfigurationFile) {
    SetConfigFilePath(dir / "qvhub.cfg");
    TotalAllData live;
    ASSERT_TRUE(LoadStormDB(db, Defaults(), live));
    live.BasicData.WebPort = 18866;
    UserInfo bob = User("bob");
    live.UserInfo.push_back(bob);
    ASSERT_TRUE(db.UpdateDBByOne(live.BasicData));
    ASSERT_TRUE(db.AddDBByField(live.UserInfo.back(), "Username", "bob"));
    ASSERT_EQ(SaveConfig(live), SaveOutcome::Written);

    std::filesystem::remove(file());
    TotalAllData defaults = Defaults();
    ReadConfig(defaults);
    TotalAllData rebuilt;
    ASSERT_TRUE(LoadStormDB(db, defaults, rebuilt));
    EXPECT_EQ(rebuilt.BasicData.WebPort, 18866);
    ASSERT_EQ(rebuilt.UserInfo.size(), 2u);
    EXPECT_EQ(rebuilt.UserInfo[1].Username, "bob");
    EXPECT_EQ(rebuilt, live);
}

TEST_F(SettingsDbTest, UnopenableDatabaseStopsTheLoad) {
    SettingsDb broken(dir / "no-such-folder" / "qvhub-config.db");
    TotalAllData live;
    auto s = LoadStormDB(broken, Defaults(), live);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("打开数据库失败: ")) << s.error().message;
}

}  // namespace
}  // namespace qvhub::core
