#include "relay/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvhub::relay::registry {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
  protected:
    platform::FakeClock clock;
    Registry reg{clock, "Zq7Wm4Lp9Xr2", {}, {}};

    std::string Create(const std::string& name, const std::string& token = "token1",
                       int max = 10, bool global = false, const std::string& from = "10.0.0.1",
                       const std::string& os = "linux") {
        CreateArgs a;
        a.name = name;
        a.ipAddr = "1.2.3.4";
        a.requester = from;
        a.port = "7000";
        a.privToken = token;
        a.maxConnectNum = max;
        a.global = global;
        a.os = os;
        auto o = reg.CreateClientData(a);
        EXPECT_EQ(o.code, 0) << o.msg;
        return o.msg;
    }
};

TEST_F(RegistryTest, CreateKeepsKeysOnlyForTheSameOwnerAddress) {
    const auto keys = Create("a");
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(Create("a"), keys);  // the same address gets the stored keys back

    CreateArgs other;
    other.name = "a";
    other.ipAddr = "1.2.3.4";
    other.port = "7000";
    other.privToken = "token1";
    other.requester = "10.0.0.2";
    EXPECT_EQ(reg.CreateClientData(other).msg, "name exist!");
    other.requester = "10.0.0.1";
    other.port = "7001";
    EXPECT_EQ(reg.CreateClientData(other).msg, "name exist!");

    UpdateArgs u;
    u.name = "a";
    u.keys = keys;
    u.ipAddr = "1.2.3.4";
    u.port = "7002";
    u.privToken = "token1";
    EXPECT_EQ(reg.UpdateClientData(u).msg, "update a success!");
    EXPECT_EQ(reg.Find("a")->Port, 7002);
    EXPECT_EQ(reg.Find("a")->ExportIP, "10.0.0.1");
    u.keys = "wrongwrong";
    EXPECT_EQ(reg.UpdateClientData(u).msg, "keys error!");
    u.name = "zz";
    EXPECT_EQ(reg.UpdateClientData(u).msg, "zz unexist!");
}

// Every local process shares a loopback address: a record made from one is re-created
// only by a caller that shows its keys; the keys move nothing for anyone else.
TEST_F(RegistryTest, ARecordMadeOverLoopbackNeedsItsKeysToBeMadeAgain) {
    struct Case {
        std::string name, from, keys;
        bool accepted;
    };
    for (const char* origin : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) {
        const std::string name = std::string("lo-") + origin;
        const auto keys = Create(name, "token1", 10, false, origin);
        const std::vector<Case> cases = {
            {"the same address without keys", origin, "", false},
            {"another loopback address", "127.0.0.3", "", false},
            {"wrong keys", origin, "wrongkeys1", false},
            {"another address with wrong keys", "10.0.0.9", "wrongkeys1", false},
            {"the right keys", origin, keys, true},
            {"the right keys from elsewhere", "10.0.0.9", keys, true},
        };
        for (const auto& c : cases) {
            // The values a listing shows, the ones that used to give the keys back.
            CreateArgs a;
            a.name = name;
            a.ipAddr = "1.2.3.4";
            a.port = "7000";
            a.privToken = "token1";
            a.requester = c.from;
            a.keys = c.keys;
            const auto o = reg.CreateClientData(a);
            const auto where = std::string(origin) + ": " + c.name;
            if (c.accepted) {
                EXPECT_EQ(o.code, 0) << where;
                EXPECT_EQ(o.msg, keys) << where;
            } else {
                EXPECT_EQ(o.code, 1) << where;
                EXPECT_EQ(o.msg, "name exist!") << where;
            }
        }
    }
    // Another address keeps its own rule: the address that made the record gets its keys.
    const auto keys = Create("remote", "token1", 10, false, "10.0.0.7");
    EXPECT_EQ(Create("remote", "token1", 10, false, "10.0.0.7"), keys);
}

TEST_F(RegistryTest, SelectionLimitsAndMoves) {
    const auto ka = Create("a", "t", 1);
    const auto kb = Create("b", "t", 1);
    const auto kc = Create("c");
    EXPECT_EQ(reg.DataSelectServer("b", "a", kb).msg, "success");
    EXPECT_EQ(reg.DataSelectServer("b", "a", kb).msg, "success(already choose)");
    EXPECT_EQ(reg.Find("a")->ConnectNum, 1);
    EXPECT_EQ(reg.DataSelectServer("c", "a", kc).msg, "reach the maximum 1(1)");
    EXPECT_EQ(reg.DataSelectServer("c", "a", "bad").msg, "keys error");
    EXPECT_EQ(reg.DataSelectServer("x", "a", kc).msg, "x unexist");
    EXPECT_EQ(reg.DataSelectServer("c", "x", kc).msg, "x unexist");

    // b moves to c: a loses it.
    EXPECT_EQ(reg.DataSelectServer("b", "c", kb).msg, "success");
    EXPECT_EQ(reg.Find("a")->ConnectNum, 0);
    EXPECT_TRUE(reg.Find("a")->ClientName.empty());
    EXPECT_EQ(reg.Find("c")->ClientName, std::vector<std::string>{"b"});
    EXPECT_EQ(reg.DataSelectServer("c", "a", kc).msg, "success");

    EXPECT_EQ(reg.DataUnSelectServer("b", "a", kb).msg, "success(not find choose)");
    EXPECT_EQ(reg.Find("b")->SelectName, "c");
    EXPECT_EQ(reg.DataUnSelectServer("b", "nope", kb).msg, "success(warnning:nope unexist)");
    EXPECT_EQ(reg.Find("b")->SelectName, "");
    EXPECT_EQ(reg.DataUnSelectServer("c", "a", kc).msg, "success");
    EXPECT_EQ(reg.Find("a")->ConnectNum, 0);
    (void)ka;
}

TEST_F(RegistryTest, HeartbeatAnswersByOsAndRestoresSelection) {
    const auto ka = Create("a");
    const auto kw = Create("w", "token1", 10, false, "10.0.0.1", "Windows");
    EXPECT_EQ(reg.DataHeartbeat("a", "", ka).msg, "v1.6.3");
    EXPECT_EQ(reg.DataHeartbeat("w", "", kw).msg, "success");
    EXPECT_EQ(reg.DataHeartbeat("a", "", "bad").msg, "keys error");
    EXPECT_EQ(reg.DataHeartbeat("q", "", ka).msg, "not found name");
    EXPECT_EQ(reg.DataHeartbeat("w", "a", kw).code, 0);
    EXPECT_EQ(reg.Find("w")->SelectName, "a");
    EXPECT_EQ(reg.Find("a")->ConnectNum, 1);
}

TEST_F(RegistryTest, ListShowsGroupsAndHidesForeignTokens) {
    const auto ka = Create("a", "groupA");
    Create("b", "groupA");
    Create("c", "groupC");
    Create("p", "public", 10, true);
    std::vector<RetDataList> rows;
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& r : rows) n.push_back(r.Name + ":" + r.PrivToken);
        std::sort(n.begin(), n.end());
        return n;
    };
    reg.DataListClientService("a", ka, "", rows);
    EXPECT_EQ(names(), (std::vector<std::string>{"a:groupA", "b:groupA", "p:public"}));
    reg.DataListClientService("a", "wrong", "", rows);
    EXPECT_EQ(names(), (std::vector<std::string>{"p:public"}));
    reg.DataListClientService("a", "all", "", rows);
    EXPECT_EQ(names(), (std::vector<std::string>{"a:", "b:", "c:", "p:public"}));
    reg.DataListClientService("a", ka, "c", rows);
    EXPECT_TRUE(rows.empty());
    reg.DataListClientService("a", ka, "b", rows);
    ASSERT_EQ(rows.size(), 1u);
}

TEST_F(RegistryTest, SilentRecordsExpireAndLeaveTheirRelay) {
    const auto ka = Create("a");
    const auto kb = Create("b");
    ASSERT_EQ(reg.DataSelectServer("b", "a", kb).msg, "success");
    clock.Advance(95s);
    reg.DataHeartbeat("a", "", ka);
    reg.ExpirePass();
    EXPECT_TRUE(reg.Find("b"));  // 95 s of silence is still allowed
    clock.Advance(1s);
    reg.ExpirePass();
    EXPECT_FALSE(reg.Find("b"));
    EXPECT_TRUE(reg.Find("a")->ClientName.empty());
    EXPECT_EQ(reg.Find("a")->ConnectNum, 0);
}

TEST_F(RegistryTest, SweepLoopRunsOnTheInjectedClock) {
    Create("a");
    std::jthread sweep([&](std::stop_token st) { reg.StartHBProcess(10s, st); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(reg.Find("a"));
    clock.Advance(100s);
    for (int i = 0; i < 500 && reg.Find("a"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(reg.Find("a"));
    sweep.request_stop();
}

TEST_F(RegistryTest, OfficialPairsNeedTheKeyAndRecomputeIsBelong) {
    Create("office-1");
    EXPECT_EQ(reg.DataProcessOfficialIP("office", "1.2.3.4", "bad", "on").msg, "keys is error");
    EXPECT_EQ(reg.DataProcessOfficialIP("office", "1.2.3.4", "Zq7Wm4Lp9Xr2", "OFF").msg,
              "success");
    EXPECT_TRUE(reg.Find("office-1")->IsBelong);
    EXPECT_EQ(reg.DataProcessOfficialIP("office", "1.2.3.4", "Zq7Wm4Lp9Xr2", "on").msg,
              "success(already unexist)");
    EXPECT_EQ(reg.DataProcessOfficialIP("office", "1.2.3.4", "Zq7Wm4Lp9Xr2", "off").msg,
              "success");
    EXPECT_FALSE(reg.Find("office-1")->IsBelong);
    EXPECT_EQ(reg.DataProcessOfficialIP("office", "1.2.3.4", "Zq7Wm4Lp9Xr2", "off").msg,
              "success(unexist)");
}

TEST(RegistryLimit, FullRegistryRefusesNewNames) {
    platform::FakeClock clock;
    Registry reg{clock, "k", {}, {}};
    CreateArgs a;
    a.ipAddr = "1.1.1.1";
    a.port = "1";
    a.privToken = "token";
    for (std::size_t i = 0; i < kMaxRecords; ++i) {
        a.name = "n" + std::to_string(i);
        ASSERT_EQ(reg.CreateClientData(a).code, 0);
    }
    a.name = "extra";
    auto o = reg.CreateClientData(a);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.msg, "registry is full");
    EXPECT_EQ(reg.Size(), kMaxRecords);
}

}  // namespace
}  // namespace qvhub::relay::registry
