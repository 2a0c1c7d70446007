#include "tunnel/client_core.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/tunnel_retry.h"

namespace qvhub::tunnel {
namespace {

class FakeStore final : public ClientStore {
  public:
    Status Save(const core::TunnelClient& r) override {
        if (fail) return Fail("更新失败: disk full");
        saved = r;
        ++saves;
        return {};
    }
    bool fail = false;
    int saves = 0;
    core::TunnelClient saved;
};

class FakeLink final : public ClientLink {
  public:
    bool Send(std::vector<std::uint8_t> f) override {
        if (!made) return false;
        FrameReader r;
        auto used = r.Put(f);
        EXPECT_TRUE(used && r.Done());
        const auto m = ParseMessage(r.Payload());
        if (auto* q = std::get_if<MappingRequest>(&m)) requests.push_back(*q);
        if (auto* s = std::get_if<MappingStatus>(&m)) statuses.push_back(*s);
        return true;
    }
    bool made = true;
    std::vector<MappingRequest> requests;
    std::vector<MappingStatus> statuses;
};

struct ClientCoreTest : ::testing::Test {
    ClientCoreTest() {
        core::TunnelClient r;
        r.Index = 1;
        r.Token = "qorvemb";
        r.CurrID = 7;
        core.Load(r);
    }
    void Connect(std::uint16_t mappingNum = 0) {
        Policy p;
        p.mappingNum = mappingNum;
        core.OnPolicy(p);
    }
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        for (const auto& m : core.Record().TunnelMappingPort) out.push_back(m.Status);
        return out;
    }
    OpAnswer Add(const std::string& name, std::uint16_t port = 0, std::uint8_t protocol = 0) {
        return core.AddTunnelMapping(name, port, "127.0.0.1", 8080, protocol);
    }
    FakeStore store;
    FakeLink link;
    std::atomic<int> retry{relay::kTunnelRetryNow};
    ClientCore core{store, link, retry};
};

const OpAnswer kOk{0, "success"};

TEST_F(ClientCoreTest, AddedWhileDisconnectedTakeTheNextIdsAndTheClientStatus) {
    EXPECT_EQ(Add("a"), kOk);
    EXPECT_EQ(Add("b", 0, 1), kOk);
    const auto r = core.Record();
    ASSERT_EQ(r.TunnelMappingPort.size(), 2u);
    EXPECT_EQ(r.TunnelMappingPort[0].ID, 8);
    EXPECT_EQ(r.TunnelMappingPort[1].ID, 9);
    EXPECT_EQ(r.CurrID, 9);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"与服务端连接已断开", "与服务端连接已断开"}));
    EXPECT_TRUE(link.requests.empty());  // nothing is asked while not connected
    EXPECT_EQ(store.saved, r);
}

TEST_F(ClientCoreTest, OperationRefusals) {
    Connect(2);
    ASSERT_EQ(Add("a", 23456), kOk);
    ASSERT_EQ(link.requests.size(), 1u);
    EXPECT_EQ(link.requests[0], (MappingRequest{false, 8, 23456, 0x7f000001, 8080, 0}));
    EXPECT_EQ(Add("a"), (OpAnswer{1, "已存在:a"}));
    ASSERT_EQ(Add("b", 0, 1), kOk);
    EXPECT_TRUE(link.requests.back().udp);
    EXPECT_EQ(Add("c"), (OpAnswer{1, "映射条目数达到上限"}));
    EXPECT_EQ(core.UpdateTunnelMapping("a", 1, "10.0.0.1", 1, 0), (OpAnswer{1, "请停止后更新"}));
    EXPECT_EQ(core.UpdateTunnelMapping("x", 1, "10.0.0.1", 1, 0), (OpAnswer{1, "未找到:x"}));
    EXPECT_EQ(core.StopTunnelMappingService("x"), (OpAnswer{1, "未找到:x"}));
    EXPECT_EQ(core.DeleteTunnelMappingService("x"), (OpAnswer{1, "未找到:x"}));
    EXPECT_EQ(core.Record().TunnelMappingPort[0].MappingPort, 23456);  // unchanged
    Connect(0);  // 0: no limit
    EXPECT_EQ(Add("c"), kOk);
}

TEST_F(ClientCoreTest, MappingStatusTextsAndTheTicksResends) {
    Connect();
    ASSERT_EQ(Add("a"), kOk);
    ASSERT_EQ(Add("b"), kOk);
    ASSERT_EQ(Add("off"), kOk);
    ASSERT_EQ(core.StopTunnelMappingService("off"), kOk);
    core.OnMappingStatus({kMappingListening, 8, 23456});
    core.OnMappingStatus({kMappingNoFreePort, 9, 0});
    core.OnMappingStatus({99, 9, 0});  // unknown: nothing changes
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"映射成功(端口号为:23456)", "服务端有效端口不足", "已停止"}));
    EXPECT_EQ(core.Record().TunnelMappingPort[0].RealPort, 23456);
    link.requests.clear();
    core.TryStartAllMapping();
    ASSERT_EQ(link.requests.size(), 1u);  // only the one not listening yet
    EXPECT_EQ(link.requests[0].id, 9);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"映射成功(端口号为:23456)", "尝试建立映射关系", "开关未开启"}));
    const std::pair<std::uint16_t, const char*> texts[] = {
        {kMappingListenFailed, "映射失败，服务端端口监听错误"},
        {kMappingOutOfScope, "端口不在服务端设置的范围内"}};
    for (const auto& [status, text] : texts) {
        core.OnMappingStatus({status, 9, 5});
        EXPECT_EQ(Statuses()[1], text);
    }
}

TEST_F(ClientCoreTest, StopSendsTheRealPortAndStopAllStopsEveryOne) {
    Connect();
    ASSERT_EQ(Add("a"), kOk);
    ASSERT_EQ(Add("b"), kOk);
    core.OnMappingStatus({kMappingListening, 8, 23456});
    ASSERT_EQ(core.StopTunnelMappingService("a"), kOk);
    ASSERT_EQ(link.statuses.size(), 1u);
    EXPECT_EQ(link.statuses[0].status, kMappingClose);
    EXPECT_EQ(link.statuses[0].id, 8);
    EXPECT_EQ(link.statuses[0].port, 23456);
    ASSERT_EQ(core.StopAllTunnelMappings(), kOk);
    for (const auto& m : core.Record().TunnelMappingPort) {
        EXPECT_FALSE(m.Switch);
        EXPECT_EQ(m.Status, "已停止");
    }
    EXPECT_EQ(link.statuses.size(), 2u);
    store.fail = true;
    ASSERT_EQ(core.UpdateTunnelMapping("a", 0, "127.0.0.1", 80, 0), (OpAnswer{1, "更新失败: disk full"}));
    store.fail = false;
    ASSERT_EQ(core.UpdateTunnelMapping("a", 0, "127.0.0.1", 80, 0), kOk);
    store.fail = true;
    EXPECT_EQ(core.StopAllTunnelMappings(), (OpAnswer{1, "a: 更新失败: disk full"}));
}

TEST_F(ClientCoreTest, FailedSavesLeaveTheListAsItWas) {
    Connect();
    ASSERT_EQ(Add("a"), kOk);
    ASSERT_EQ(core.StopTunnelMappingService("a"), kOk);
    const auto before = core.Record();
    const auto requests = link.requests.size(), statuses = link.statuses.size();
    store.fail = true;
    const OpAnswer failed{1, "更新失败: disk full"};
    EXPECT_EQ(Add("b"), failed);
    EXPECT_EQ(core.UpdateTunnelMapping("a", 5, "10.0.0.9", 9, 1), failed);
    EXPECT_EQ(core.DeleteTunnelMappingService("a"), failed);
    EXPECT_EQ(core.UpdateClient("other"), failed);
    EXPECT_EQ(core.StopClient(), failed);
    EXPECT_EQ(core.Record(), before);
    EXPECT_EQ(link.requests.size(), requests);  // nothing asked for what was not saved
    EXPECT_EQ(link.statuses.size(), statuses);
}

TEST_F(ClientCoreTest, TickActsEveryThirtyOneTicksOrAfterASelection) {
    std::vector<int> acting;
    for (int i = 1; i <= 70; ++i)
        if (core.Tick()) acting.push_back(i);
    EXPECT_EQ(acting, (std::vector<int>{1, 32, 63}));
    retry = relay::kTunnelRetryNow;  // a relay selection
    EXPECT_TRUE(core.Tick());
    EXPECT_FALSE(core.Tick());
    EXPECT_EQ(core.UpdateClient("t2"), kOk);
    EXPECT_TRUE(core.Tick());
}

TEST_F(ClientCoreTest, AttemptsAndServerStatuses) {
    ASSERT_EQ(core.UpdateClient("tok"), kOk);
    EXPECT_TRUE(core.WantsConnect());
    EXPECT_FALSE(core.BeginAttempt(RelayChoice{}, "").has_value());
    EXPECT_EQ(core.View().statusText, "未选择服务器");
    EXPECT_FALSE(core.BeginAttempt(RelayChoice{true, "r", "1.2.3.4", 0, ""}, "1.2.3.4").has_value());
    EXPECT_EQ(core.View().statusText, "选择的服务端不支持该功能");
    const auto target = core.BeginAttempt(RelayChoice{true, "r", "relay.test", 16800, ""}, "1.2.3.4");
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->ip, "1.2.3.4");
    EXPECT_EQ(target->port, 16800);
    EXPECT_EQ(target->token, "tok");
    EXPECT_EQ(core.View().statusText, "尝试与服务端建立连接");
    core.AttemptFailed();
    EXPECT_EQ(core.View().statusText, "连接服务端失败");

    ASSERT_EQ(Add("a"), kOk);
    ASSERT_EQ(Add("b"), kOk);
    ASSERT_EQ(core.StopTunnelMappingService("b"), kOk);
    retry = 0;
    EXPECT_TRUE(core.OnServerStatus(kStatusTokenError));  // close the connection
    core.OnConnectionEnd();
    EXPECT_EQ(core.View().statusText, "密钥错误");
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"密钥错误", "已停止"}));
    EXPECT_EQ(retry, 0);  // the next attempt waits for the thirty-first tick

    const std::tuple<std::uint16_t, const char*, bool> table[] = {
        {kStatusAccepted, "连接服务端成功", true},
        {kStatusUsageLimit, "使用量达到上限，网速降低", true},
        {kStatusExpired, "使用时间已到期，网速降低", true},
        {kStatusConnectLimit, "连接数达到上限", false},
        {77, "其他error: 77", false},
    };
    for (const auto& [status, text, connected] : table) {
        EXPECT_FALSE(core.OnServerStatus(status));
        EXPECT_EQ(core.View().statusText, text);
        EXPECT_EQ(core.View().connected, connected) << status;
    }
}

TEST_F(ClientCoreTest, ConnectionEndKeepsAnyTextButSuccess) {
    Connect();
    core.OnServerStatus(kStatusUsageLimit);
    core.OnConnectionEnd();
    EXPECT_EQ(core.View().statusText, "使用量达到上限，网速降低");
    Connect();
    EXPECT_EQ(retry, relay::kTunnelRetryNow);  // the next tick sends the requests
    core.OnConnectionEnd();
    EXPECT_EQ(core.View().statusText, "与服务端连接已断开");
    EXPECT_FALSE(core.View().connected);
}

TEST_F(ClientCoreTest, OnlySwitchedOnTargetsAreWanted) {
    ASSERT_EQ(Add("tcp"), kOk);
    ASSERT_EQ(core.AddTunnelMapping("udp", 0, "10.1.1.2", 53, 1), kOk);
    ASSERT_EQ(core.AddTunnelMapping("off", 0, "10.1.1.1", 80, 0), kOk);
    ASSERT_EQ(core.StopTunnelMappingService("off"), kOk);
    EXPECT_TRUE(core.WantsTarget(0x7f000001, 8080, false));
    EXPECT_FALSE(core.WantsTarget(0x7f000001, 8080, true));
    EXPECT_TRUE(core.WantsTarget(0x0a010102, 53, true));
    EXPECT_FALSE(core.WantsTarget(0x0a010102, 53, false));
    EXPECT_FALSE(core.WantsTarget(0x0a010101, 80, false));  // switched off
    ASSERT_EQ(core.DeleteTunnelMappingService("tcp"), kOk);
    EXPECT_FALSE(core.WantsTarget(0x7f000001, 8080, false));
}

}  // namespace
}  // namespace qvhub::tunnel
