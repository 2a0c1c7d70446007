// The local tunnel's client where it differs from the tunnel client.

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "relay/tunnel_retry.h"
#include "tunnel/client.h"
#include "tunnel/client_core.h"

namespace qvhub::tunnel {
namespace {

class FakeStore final : public ClientStore {
  public:
    Status Save(const core::TunnelClient&) override { return Fail("wrong record"); }
    Status SaveLocal(const core::LocalTunnelClient& r) override {
        if (fail) return Fail("更新失败: disk full");
        saved = r;
        return {};
    }
    bool fail = false;
    core::LocalTunnelClient saved;
};

class FakeLink final : public ClientLink {
  public:
    bool Send(std::vector<std::uint8_t> f) override {
        frames.push_back(f);
        return true;
    }
    std::vector<std::vector<std::uint8_t>> frames;
};

core::LocalTunnelClient FirstStart() {
    core::LocalTunnelClient r;
    r.Index = 1;
    r.Switch = true;
    r.Token = "qorvemb";
    r.ControlToken = "ctrlTokenOf20chars12";
    r.OfficialAddr = "manage.invalid";
    r.OfficialPort = 9960;
    return r;
}

struct LocalClientCoreTest : ::testing::Test {
    FakeStore store;
    FakeLink link;
    std::atomic<int> retry{relay::kTunnelRetryNow};
    ClientCore core{store, link, retry, ClientKind::Local};

    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        for (const auto& m : core.Record().TunnelMappingPort) out.push_back(m.Status);
        return out;
    }
};

const OpAnswer kOk{0, "success"};

TEST_F(LocalClientCoreTest, FirstStartMakesBothFixedMappingsSwitchedOff) {
    core.LoadLocal(FirstStart(), 8866, 8886);
    const auto r = core.Record();
    ASSERT_EQ(r.TunnelMappingPort.size(), 2u);
    const auto& http = r.TunnelMappingPort[0];
    const auto& https = r.TunnelMappingPort[1];
    EXPECT_EQ(http.Name, "http web");
    EXPECT_EQ(http.ID, 1);
    EXPECT_EQ(http.TargetIP, "127.0.0.1");
    EXPECT_EQ(http.TargetPort, 8866);
    EXPECT_EQ(https.Name, "https web");
    EXPECT_EQ(https.ID, 2);
    EXPECT_EQ(https.TargetPort, 8886);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"未开启", "未开启"}));
    EXPECT_FALSE(http.Switch || https.Switch);
    EXPECT_EQ(core.View().statusText, "与服务端连接已断开");
}

TEST_F(LocalClientCoreTest, ARestartRenewsTheFixedMappingsKeepingTheirSwitch) {
    auto stored = FirstStart();
    core::TunnelMappingPort web{7, "http web", 0, "10.0.0.9", 1, 2345, 2345, true, "x"};
    core::TunnelMappingPort other{3, "mine", 0, "127.0.0.1", 22, 0, 0, false, "y"};
    stored.TunnelMappingPort = {web, other};
    stored.CurrID = 7;
    core.LoadLocal(stored, 9000, 9001);
    const auto r = core.Record();
    ASSERT_EQ(r.TunnelMappingPort.size(), 2u);  // no "https web" is added to a stored list
    EXPECT_EQ(r.TunnelMappingPort[0].ID, 8);
    EXPECT_EQ(r.TunnelMappingPort[0].TargetIP, "127.0.0.1");
    EXPECT_EQ(r.TunnelMappingPort[0].TargetPort, 9000);
    EXPECT_EQ(r.TunnelMappingPort[0].MappingPort, 0);
    EXPECT_EQ(r.TunnelMappingPort[0].RealPort, 0);
    EXPECT_TRUE(r.TunnelMappingPort[0].Switch);
    EXPECT_EQ(r.TunnelMappingPort[1], (core::TunnelMappingPort{3, "mine", 0, "127.0.0.1", 22, 0, 0,
                                                               false, "尝试建立映射关系"}));
    EXPECT_EQ(Statuses()[0], "");

    auto empty = FirstStart();
    empty.TunnelMappingPort.MarkFilled();  // stored as an empty list: nothing is added
    ClientCore second{store, link, retry, ClientKind::Local};
    second.LoadLocal(empty, 8866, 8886);
    EXPECT_TRUE(second.Record().TunnelMappingPort.empty());
}

TEST_F(LocalClientCoreTest, MappingIdsWrapAfter65535) {
    auto stored = FirstStart();
    stored.CurrID = 65534;
    core.LoadLocal(stored, 8866, 8886);
    const auto r = core.Record();
    EXPECT_EQ(r.TunnelMappingPort[0].ID, 65535);
    EXPECT_EQ(r.TunnelMappingPort[1].ID, 0);
    EXPECT_EQ(core.GetTunnelMappingID(), 1);
}

TEST_F(LocalClientCoreTest, SettingsChangeOnlyWhileStopped) {
    core.LoadLocal(FirstStart(), 8866, 8886);
    EXPECT_EQ(core.UpdateLocalClient("t2", "bob"), (OpAnswer{1, "please stop service"}));
    EXPECT_EQ(core.LocalRecord().Token, "qorvemb");
    ASSERT_EQ(core.StopClient(), kOk);
    EXPECT_FALSE(store.saved.Switch);
    retry = 0;
    ASSERT_TRUE(core.Tick() == false);
    retry = relay::kTunnelRetryNow;
    ASSERT_TRUE(core.Tick());
    EXPECT_FALSE(core.WantsConnect());
    EXPECT_EQ(core.View().statusText, "未启动");
    store.fail = true;
    EXPECT_EQ(core.UpdateLocalClient("t2", "bob"), (OpAnswer{1, "更新失败: disk full"}));
    EXPECT_EQ(core.LocalRecord().BindUsername, "");  // put back
    store.fail = false;
    ASSERT_EQ(core.UpdateLocalClient("t2", "bob"), kOk);
    EXPECT_EQ(store.saved.Token, "t2");
    EXPECT_EQ(store.saved.BindUsername, "bob");
    EXPECT_EQ(store.saved.ControlToken, "ctrlTokenOf20chars12");
    EXPECT_EQ(store.saved.OfficialAddr, "manage.invalid");
    EXPECT_TRUE(store.saved.Switch);
    EXPECT_EQ(retry, relay::kTunnelRetryNow);
    // The server address and control token change with it when given.
    ASSERT_EQ(core.StopClient(), kOk);
    ASSERT_EQ(core.UpdateLocalClient("t3", "", "127.0.0.2", "otherCtrl"), kOk);
    EXPECT_EQ(store.saved.OfficialAddr, "127.0.0.2");
    EXPECT_EQ(store.saved.ControlToken, "otherCtrl");
}

TEST_F(LocalClientCoreTest, TheHandshakeHasSevenKeysInOrderAndRequestsHaveNoProtocolByte) {
    core.LoadLocal(FirstStart(), 8866, 8886);
    const auto opening = core.LocalOpening("linux", "debian|12|amd64", "x86_64", "v4.0.3");
    EXPECT_EQ(opening,
              R"({"bindUsername":"","controlToken":"ctrlTokenOf20chars12","kernelArch":"x86_64",)"
              R"("osType":"linux","platform":"debian|12|amd64","token":"qorvemb","version":"v4.0.3"})");
    const auto target = core.BeginLocalAttempt("127.0.0.1");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->port, 9960);  // whatever officialPort says
    core.OnPolicy(Policy{});
    ASSERT_EQ(core.UpdateTunnelMapping("http web", 0, "127.0.0.1", 8866, 0), kOk);
    ASSERT_EQ(link.frames.size(), 1u);
    EXPECT_EQ(link.frames[0].size(), 4u + 11u);
    FrameReader reader;
    ASSERT_TRUE(reader.Put(link.frames[0]));
    const auto m = ParseMessage(reader.Payload(), kLocalMappingRequestMin);
    EXPECT_EQ(std::get<MappingRequest>(m), (MappingRequest{false, 1, 0, 0x7f000001, 8866, 0}));
    EXPECT_EQ(core.UpdateTunnelMapping("http web", 0, "127.0.0.1", 8866, 0),
              (OpAnswer{1, "请停止后更新"}));
    // Only a switched-on mapping's target opens a connection.
    EXPECT_TRUE(core.WantsTarget(0x7f000001, 8866, false));
    EXPECT_FALSE(core.WantsTarget(0x7f000001, 8886, false));  // "https web" is off
    EXPECT_FALSE(core.WantsTarget(0x7f000001, 22, false));
    EXPECT_FALSE(core.WantsTarget(0x7f000001, 8866, true));
}

TEST_F(LocalClientCoreTest, AMissingControlTokenIsMadeBeforeTheHandshake) {
    auto r = FirstStart();
    r.ControlToken.clear();
    core.LoadLocal(r, 8866, 8886);
    const auto o = nlohmann::json::parse(core.LocalOpening("a", "b", "c", "d"));
    EXPECT_EQ(o["controlToken"].get<std::string>().size(), 20u);
    EXPECT_EQ(core.LocalRecord().ControlToken, o["controlToken"]);
    EXPECT_EQ(store.saved.ControlToken, o["controlToken"]);  // the stored one is the one sent
}

TEST(LocalServerAddress, AnUnresolvableNameUsesTheFallback) {
    const auto lookUp = [](std::string_view host) -> Result<std::string> {
        if (host == "manage.example") return "192.0.2.7";
        if (host == "10.1.2.3") return "10.1.2.3";
        return Fail("ip is nil");
    };
    EXPECT_EQ(LocalServerAddress("manage.example", lookUp, "198.51.100.14"), "192.0.2.7");
    EXPECT_EQ(LocalServerAddress("10.1.2.3", lookUp, "198.51.100.14"), "10.1.2.3");
    EXPECT_EQ(LocalServerAddress("nowhere.invalid", lookUp, "198.51.100.14"), "198.51.100.14");
}

}  // namespace
}  // namespace qvhub::tunnel
