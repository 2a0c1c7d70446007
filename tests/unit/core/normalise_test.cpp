#include "core/normalise.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/settings_defaults.h"
#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

NormaliseContext Context(const std::filesystem::path& home) {
    NormaliseContext cx;
    cx.confDir = home / "conf";
    cx.adminPasswordDigest = Md5Hex("qvhub@8866");
    cx.dataServerAddr = "127.0.0.20";
    cx.formerDataServerAddr = "127.0.0.10";
    cx.p2pServerAddr = "127.0.0.30:6999";
    cx.managementHost = "manage.invalid";
    cx.nowUnix = 1700000000;
    cx.dirSize = [](const std::string& d) { return "size of " + d; };
    return cx;
}

// A record as the defaults build it, with the super administrator in place.
TotalAllData Base() {
    DefaultInputs in;
    in.adminPasswordDigest = "digest";
    return MakeBuiltinDefaults(in);
}

UserInfo User(std::string name, bool super = false) {
    UserInfo u;
    u.Username = std::move(name);
    u.IsSuperAdmin = super;
    u.FailedNum = 4;
    u.LockTime = 9;
    u.CntLoopFailed = 2;
    u.SyncFileToken = "old";
    return u;
}

TEST(Normalise, ConversionsAndRepairs) {
    test::TempDir home;
    const auto cx = Context(home.path());
    struct Case {
        const char* name;
        std::function<void(TotalAllData&)> given;
        std::function<void(const TotalAllData&)> expect;
    };
    const Case cases[] = {
        {"legacy http WebDAV listener on 8900",
         [](TotalAllData& s) {
             s.DavData.Protocol = "http";
             s.DavData.Port = 8900;
             s.DavData.Flag = false;
         },
         [](const TotalAllData& s) {
             EXPECT_EQ(s.DavData.Protocol, "https");
             EXPECT_EQ(s.DavData.Port, 8910);
             EXPECT_TRUE(s.DavData.Flag);
             EXPECT_EQ(s.DavData.Port2, 8900);
             EXPECT_FALSE(s.DavData.Flag2);
             EXPECT_EQ(s.DavData.Protocol2, "http");
         }},
        {"legacy http WebDAV listener elsewhere",
         [](TotalAllData& s) {
             s.DavData.Protocol = "http";
             s.DavData.Port = 8000;
             s.DavData.Flag = true;
         },
         [](const TotalAllData& s) {
             EXPECT_EQ(s.DavData.Port, 8900);
             EXPECT_EQ(s.DavData.Port2, 8000);
             EXPECT_TRUE(s.DavData.Flag2);
         }},
        {"legacy https web protocol",
         [](TotalAllData& s) {
             s.BasicData.WebProtocol = "https";
             s.BasicData.WebPort = 9000;
         },
         [](const TotalAllData& s) {
             EXPECT_EQ(s.BasicData.WebProtocol, "http");
             EXPECT_EQ(s.BasicData.WebPort, 8866);
             EXPECT_FALSE(s.BasicData.WebSwitch);
             EXPECT_EQ(s.BasicData.HttpsWebPort, 9000);
             EXPECT_TRUE(s.BasicData.HttpsWebSwitch);
         }},
        {"both web listeners off",
         [](TotalAllData& s) { s.BasicData.WebSwitch = s.BasicData.HttpsWebSwitch = false; },
         [](const TotalAllData& s) { EXPECT_TRUE(s.BasicData.WebSwitch); }},
        {"same port for HTTP and HTTPS",
         [](TotalAllData& s) {
             s.BasicData.HttpsWebPort = s.BasicData.WebPort = 7000;
             s.BasicData.WebSwitch = false;
             s.BasicData.HttpsWebSwitch = true;
         },
         [](const TotalAllData& s) {
             EXPECT_TRUE(s.BasicData.WebSwitch);
             EXPECT_FALSE(s.BasicData.HttpsWebSwitch);
             EXPECT_EQ(s.BasicData.HttpsWebPort, 0);
         }},
        {"no P2P slots", [](TotalAllData& s) { s.BasicData.MaxP2PClientNum = 0; },
         [](const TotalAllData& s) {
             EXPECT_EQ(s.BasicData.MaxP2PClientNum, 5);
             EXPECT_EQ(P2PSlotCount(), 5);
             ASSERT_EQ(s.P2PClient.size(), 5u);
             for (std::size_t k = 0; k < 5; ++k) {
                 const auto& c = s.P2PClient[k];
                 EXPECT_EQ(c.Name, "Name" + std::to_string(k + 1));
                 EXPECT_EQ(c.Token.size(), 15u);
                 EXPECT_EQ(c.Token, c.DefaultToken);
                 EXPECT_TRUE(c.BrFlag);
                 EXPECT_FALSE(c.ClientStatus);
                 EXPECT_EQ(c.ServerAddr, "127.0.0.30:6999");
             }
             EXPECT_NE(s.P2PClient[0].Token, s.P2PClient[1].Token);
         }},
        {"more P2P slots than allowed",
         [](TotalAllData& s) {
             s.BasicData.MaxP2PClientNum = 3;
             for (int i = 0; i < 8; ++i) {
                 P2PClient c;
                 c.Name = fmt::format("old{}", i);
                 c.Token = fmt::format("t{}", i);
                 s.P2PClient.push_back(c);
             }
         },
         [](const TotalAllData& s) {
             EXPECT_EQ(P2PSlotCount(), 3);
             ASSERT_EQ(s.P2PClient.size(), 3u);
             EXPECT_EQ(s.P2PClient[2].Name, "Name3");
             EXPECT_EQ(s.P2PClient[2].Token, "t2");
         }},
        {"log output, log days, storage age, office lists, module switches",
         [](TotalAllData& s) {
             s.LogData.Output = "log/qvhub-service.txt";
             s.LogData.Day = -1;
             s.BasicData.TmpStorageTime = 5;
             s.BasicData.TmpStorage = "";
             s.BasicData.DCIpAddr = "127.0.0.10";
         },
         [&](const TotalAllData& s) {
             EXPECT_EQ(s.LogData.Output, "qvhub-service.txt");
             EXPECT_EQ(s.LogData.Day, 0);
             EXPECT_EQ(s.BasicData.TmpStorageTime, 60);
             EXPECT_EQ(s.BasicData.TmpStorage, (home.path() / "tmpStorage").string());
             EXPECT_EQ(s.BasicData.OfficeWrite, "doc,docx,ppt,pptx,xls,xlsx");
             EXPECT_EQ(s.BasicData.DCIpAddr, "127.0.0.20");
             EXPECT_TRUE(s.ModuleUnload.Webdav);
             EXPECT_FALSE(s.ModuleUnload.LocalFile);
         }},
        {"values in range stay",
         [](TotalAllData& s) {
             s.BasicData.OfficeRead = "pdf";
             s.ModuleUnload.Webdav = true;
             s.ModuleUnload.LocalFile = true;
             s.BasicData.DCIpAddr = "127.0.0.99";
         },
         [](const TotalAllData& s) {
             EXPECT_EQ(s.BasicData.OfficeWrite, "");
             EXPECT_TRUE(s.ModuleUnload.LocalFile);
             EXPECT_EQ(s.BasicData.DCIpAddr, "127.0.0.99");
         }},
        {"local tunnel defaults", [](TotalAllData&) {},
         [](const TotalAllData& s) {
             EXPECT_EQ(s.LocalTunnelServer.Index, 1);
             EXPECT_EQ(s.LocalTunnelServer.ListenPort, 9960);
             EXPECT_FALSE(s.LocalTunnelServer.Switch);
             const auto& c = s.LocalTunnelClient;
             EXPECT_EQ(c.Index, 1);
             EXPECT_TRUE(c.Switch);
             EXPECT_EQ(c.Token, "qorvemb");
             EXPECT_EQ(c.ControlToken.size(), 20u);
             EXPECT_EQ(c.OfficialAddr, "manage.invalid");
             EXPECT_EQ(c.OfficialPort, 9960);
         }},
        {"local tunnel already set up",
         [](TotalAllData& s) {
             s.LocalTunnelClient.OfficialPort = 1234;
             s.LocalTunnelClient.Switch = false;
             s.LocalTunnelClient.ControlToken = "storedControlToken01";
         },
         [](const TotalAllData& s) {
             EXPECT_FALSE(s.LocalTunnelClient.Switch);
             EXPECT_EQ(s.LocalTunnelClient.OfficialPort, 1234);
             EXPECT_EQ(s.LocalTunnelClient.ControlToken, "storedControlToken01");
         }},
        {"local tunnel set up without a control token",
         [](TotalAllData& s) {
             s.LocalTunnelClient.OfficialPort = 1234;
             s.LocalTunnelClient.Switch = false;
         },
         [](const TotalAllData& s) {
             EXPECT_FALSE(s.LocalTunnelClient.Switch);
             EXPECT_EQ(s.LocalTunnelClient.OfficialPort, 1234);
             EXPECT_EQ(s.LocalTunnelClient.ControlToken.size(), 20u);
         }},
        {"super administrator missing", [](TotalAllData& s) { s.UserInfo = {User("bob")}; },
         [&](const TotalAllData& s) {
             ASSERT_EQ(s.UserInfo.size(), 2u);
             const auto& a = s.UserInfo[1];
             EXPECT_EQ(a.Username, "admin");
             EXPECT_EQ(a.Password, cx.adminPasswordDigest);
             EXPECT_TRUE(a.IsSuperAdmin);
             EXPECT_TRUE(a.IsAdmin);
             EXPECT_EQ(a.SyncFileToken.size(), 16u);
             EXPECT_EQ(a.CreateTime, 1700000000);
         }},
        {"stale super administrator",
         [](TotalAllData& s) {
             s.UserInfo = {User("admin"), User("mallory", true), User("carol")};
         },
         [](const TotalAllData& s) {
             ASSERT_EQ(s.UserInfo.size(), 2u);
             EXPECT_EQ(s.UserInfo[0].Username, "admin");
             EXPECT_TRUE(s.UserInfo[0].IsSuperAdmin);
             EXPECT_TRUE(s.UserInfo[0].IsAdmin);
             const auto& carol = s.UserInfo[1];  // the one after the removed user
             EXPECT_EQ(carol.Username, "carol");
             EXPECT_EQ(carol.FailedNum, 0);
             EXPECT_EQ(carol.LockTime, 0);
             EXPECT_EQ(carol.CntLoopFailed, 0);
             EXPECT_EQ(carol.SyncFileToken.size(), 16u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TotalAllData s = Base();
        c.given(s);
        ASSERT_TRUE(InitLoadConfig(s, nullptr, cx));
        c.expect(s);
    }
}

TEST(Normalise, MappingPortTextBuildsTheTable) {
    auto table = ParsePortTable("1-10,20, 30,40-35,x,0,70000,5-6-7");
    for (std::size_t p = 1; p <= 10; ++p)
        EXPECT_TRUE(table.test(p)) << p;
    EXPECT_TRUE(table.test(20));
    EXPECT_EQ(table.count(), 11u);

    test::TempDir home;
    TotalAllData s = Base();
    s.ServerConfig.ValidPort = "100-200";
    s.ServerConfig.FirstAutoPort = 150;
    ASSERT_TRUE(InitLoadConfig(s, nullptr, Context(home.path())));
    const auto ports = GetMappingPorts();
    EXPECT_EQ(ports.allowed.count(), 101u);
    EXPECT_TRUE(ports.allowed.test(100));
    EXPECT_EQ(ports.next, 150);
}

TEST(Normalise, EveryPassRenewsTheInternalDavPassword) {
    test::TempDir home;
    TotalAllData s = Base();
    ASSERT_TRUE(InitLoadConfig(s, nullptr, Context(home.path())));
    const std::string first = NologinDavPassword();
    ASSERT_TRUE(InitLoadConfig(s, nullptr, Context(home.path())));
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(NologinDavPassword(), first);
}

TEST(Normalise, LegacyDirectoryTextsBecomeGrants) {
    test::TempDir home;
    const auto cx = Context(home.path());
    std::filesystem::create_directories(home / "one/data");
    std::filesystem::create_directories(home / "two/data");
    std::filesystem::create_directories(home / "logs");
    const std::string one = (home / "one/data").string();
    const std::string two = (home / "two/data").string();
    const std::string logs = (home / "logs").string();
    const std::string missing = (home / "missing").string();

    TotalAllData s = Base();
    UserInfo u = User("bob");
    u.LocalFileDir = one + "/|" + missing + "||" + two + "|" + logs;
    u.LocalFileReadOnly = true;
    u.WebdavDir = one;  // a single directory, kept as written
    u.WebdavNoDeleteAtr = true;
    s.UserInfo.push_back(u);
    UserInfo root = User("root");
    root.WebdavDir = "/";
    s.UserInfo.push_back(root);
    ASSERT_TRUE(InitLoadConfig(s, nullptr, cx));

    const auto& bob = s.UserInfo[1];
    ASSERT_EQ(bob.LocalDir.size(), 2u);  // the second "data" has the same name
    EXPECT_EQ(bob.LocalDir[0].Dir, one);
    EXPECT_EQ(bob.LocalDir[0].Ssize, "size of " + one);
    EXPECT_TRUE(bob.LocalDir[0].ReadOnly);
    EXPECT_FALSE(bob.LocalDir[0].NoDelete);
    EXPECT_EQ(bob.LocalDir[0].FileName, "");
    EXPECT_EQ(bob.LocalDir[1].Dir, logs);
    EXPECT_EQ(bob.LocalFilePath, u.LocalFileDir);
    EXPECT_EQ(bob.LocalFileDir, "");

    ASSERT_EQ(bob.Webdav.size(), 1u);
    EXPECT_EQ(bob.Webdav[0].Dir, one);
    EXPECT_EQ(bob.Webdav[0].FileName, "/data");
    EXPECT_TRUE(bob.Webdav[0].NoDelete);
    EXPECT_EQ(bob.WebdavDir, "");
    EXPECT_EQ(s.UserInfo[2].Webdav[0].FileName, "//");
}

TEST(Normalise, LivePassStoresTheRecreatedAdministratorAndDropsTheStaleOne) {
    test::TempDir home;
    SettingsDb db(home / "qvhub-config.db");
    UserInfo stale = User("mallory", true);
    ASSERT_TRUE(db.AddDBByField(stale, "Username", "mallory"));

    TotalAllData s = Base();
    s.UserInfo = {stale};
    ASSERT_TRUE(InitLoadConfig(s, &db, Context(home.path())));
    ASSERT_EQ(s.UserInfo.size(), 1u);
    EXPECT_EQ(s.UserInfo[0].Username, "admin");
    EXPECT_EQ(s.UserInfo[0].Index, 2);  // stored, with its id

    auto stored = db.LoadAll<UserInfo>();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].Username, "admin");
    EXPECT_EQ((*stored)[0].Password, Md5Hex("qvhub@8866"));
}

TEST(Normalise, DefaultsPassLeavesTheDatabaseFileAlone) {
    test::TempDir home;
    TotalAllData s = Base();
    s.UserInfo = {User("mallory", true)};
    ASSERT_TRUE(InitLoadConfig(s, nullptr, Context(home.path())));
    EXPECT_FALSE(std::filesystem::exists(home / "qvhub-config.db"));
    EXPECT_EQ(s.UserInfo.back().Username, "admin");
}

TEST(Normalise, AdministratorThatCannotBeStoredStopsTheStart) {
    test::TempDir home;
    SettingsDb db(home / "no-such-folder" / "qvhub-config.db");
    TotalAllData s = Base();
    s.UserInfo.clear();
    auto r = InitLoadConfig(s, &db, Context(home.path()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("数据库初始化失败: ")) << r.error().message;
}

}  // namespace
}  // namespace qvhub::core
