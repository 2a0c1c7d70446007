#include "web/request_rules.h"

#include <gtest/gtest.h>

namespace qvhub::web {
namespace {

core::UserInfo User(std::string name, bool admin = false, std::string status = "on",
                    std::string root = "/home") {
    core::UserInfo u;
    u.Username = std::move(name);
    u.IsAdmin = admin;
    u.RoleStatus = std::move(status);
    u.LocalFilePath = std::move(root);
    return u;
}

core::TotalAllData Live(bool loopbackSignIn) {
    core::TotalAllData d;
    d.BasicData.Username = "admin";
    d.BasicData.LoAuthLogin = loopbackSignIn;
    d.UserInfo.push_back(User("admin", false, "on", "/"));
    d.UserInfo.push_back(User("alice", false, "on", "/data|/srv"));
    d.UserInfo.push_back(User("bob", true, "off"));
    d.UserInfo.push_back(User("carol", true));
    return d;
}

TEST(Peers, OnlyThisMachineCountsAsLocal) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"127.0.0.2", false},
        {"::ffff:127.0.0.2", false},
        {"192.168.1.5", false},
        {"::ffff:10.0.0.1", false},
        {"", false},
        {"127.0.0.1 ", false},
        {"localhost", false},
        {"fe80::1", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(IsLocalPeer(k.address), k.local) << k.address;
}

TEST(Sessions, WhoARequestIsFrom) {
    struct Case {
        const char* what;
        bool loopbackSignIn;
        std::optional<std::string> value;
        bool localPeer;
        SessionAnswer want;
    } cases[] = {
        {"account", false, "alice", false, {true, "alice", "/data|/srv"}},
        {"account from this machine stays itself",
         true,
         "alice",
         true,
         {true, "alice", "/data|/srv"}},
        {"loopback sign-in", true, std::nullopt, true, {true, "nologin", "/"}},
        {"loopback sign-in off", false, std::nullopt, true, {}},
        {"outside peer", true, std::nullopt, false, {}},
        {"letter case differs", false, "Alice", false, {}},
        {"disabled account", false, "bob", false, {}},
        {"deleted account", false, "dave", false, {}},
        {"disabled account from this machine", true, "bob", true, {true, "nologin", "/"}},
        {"empty value", false, "", false, {}},
        {"nologin is no account", false, "nologin", false, {}},
    };
    for (const auto& k : cases) {
        const auto got = ResolveSession(Live(k.loopbackSignIn), k.value, k.localPeer);
        EXPECT_EQ(got.signedIn, k.want.signedIn) << k.what;
        EXPECT_EQ(got.username, k.want.username) << k.what;
        EXPECT_EQ(got.root, k.want.root) << k.what;
    }
}

TEST(Sessions, AdministratorTest) {
    const auto live = Live(false);
    EXPECT_TRUE(IsAdministrator(live, "admin"));  // super administrator without IsAdmin
    EXPECT_TRUE(IsAdministrator(live, "nologin"));
    EXPECT_TRUE(IsAdministrator(live, "carol"));
    EXPECT_TRUE(IsAdministrator(live, "bob"));  // the flag, whatever the status
    EXPECT_FALSE(IsAdministrator(live, "alice"));
    EXPECT_FALSE(IsAdministrator(live, "Carol"));
    EXPECT_FALSE(IsAdministrator(live, "nobody"));
}

TEST(Sessions, OwnConnectionsAreMarkedWhileOpen) {
    OwnConnections reg;
    {
        auto a = reg.Register("127.0.0.1", 40000);
        auto b = reg.Register("::ffff:127.0.0.1", 40000);  // the same end, counted twice
        EXPECT_TRUE(reg.Contains("127.0.0.1", 40000));
        EXPECT_TRUE(reg.Contains("::ffff:127.0.0.1", 40000));
        EXPECT_FALSE(reg.Contains("127.0.0.1", 40001));
        { auto moved = std::move(a); }
        EXPECT_TRUE(reg.Contains("127.0.0.1", 40000));
    }
    EXPECT_FALSE(reg.Contains("127.0.0.1", 40000));
}

TEST(Replies, MobileBrowsers) {
    EXPECT_TRUE(IsMobile("Mozilla/5.0 (Linux; Android 13) Mobile Safari"));
    EXPECT_TRUE(IsMobile("Opera Mini/9"));
    EXPECT_TRUE(IsMobile("Silk/1.0"));
    EXPECT_FALSE(IsMobile("mobile"));
    EXPECT_FALSE(IsMobile(""));
    EXPECT_FALSE(IsMobile("Mozilla/5.0 (X11; Linux x86_64) Firefox/120"));
}

TEST(Tables, SharedTablesKeepValuesPerKey) {
    auto& t = ShareIDList();
    t.Set("abc", "x");
    EXPECT_EQ(t.Get("abc").value_or(""), "x");
    t.Erase("abc");
    EXPECT_FALSE(t.Get("abc"));
    EXPECT_FALSE(WebdavClients().Get("alice"));
}

}  // namespace
}  // namespace qvhub::web
