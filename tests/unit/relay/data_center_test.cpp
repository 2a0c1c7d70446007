#include "relay/data_center.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config_file.h"
#include "core/http_client.h"
#include "core/settings_store.h"
#include "relay/selected_server.h"
#include "support/fake_service.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::relay::dataserver {
namespace {

using namespace std::chrono_literals;
using core::TotalAllData;
using nlohmann::json;

const std::string kMid = "0123456789abcdef0123456789abcdef";

TEST(DataCenterReply, IsReadStrictly) {
    struct Case {
        std::string body;
        bool readable, ok = false;
        std::string errMsg = {};
        std::optional<std::string> tips = {};
        bool code100 = false;
    };
    const std::vector<Case> cases = {
        {R"({"errCode":0,"errMsg":"k1"})", true, true, "k1"},
        {R"({"errCode":1,"errMsg":"name exist!"})", true, false, "name exist!"},
        {R"({"errCode":100,"errMsg":"gone"})", true, false, "gone", {}, true},
        {R"({"errCode":0,"errMsg":"","tips":"hello"})", true, true, "", "hello"},
        {R"({"errCode":0})", true, true},
        {R"({"errCode":"0","errMsg":"k1"})", false},
        {R"({"errMsg":"k1"})", false},
        {R"({"errCode":null,"errMsg":"k1"})", false},
        {R"({"errCode":0,"errMsg":5})", false},
        {R"({"errCode":0,"errMsg":"x","tips":null})", false},
        {R"([{"errCode":0}])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = ReadReply(c.body);
        ASSERT_EQ(r.has_value(), c.readable) << c.body;
        if (!r) continue;
        EXPECT_EQ(r->ok, c.ok) << c.body;
        EXPECT_EQ(r->errMsg, c.errMsg) << c.body;
        EXPECT_EQ(r->tips, c.tips) << c.body;
        EXPECT_EQ(r->code100, c.code100) << c.body;
    }
}

TEST(DataCenterReply, ServerListRows) {
    auto rows = ReadServerList(R"({"errCode":0,"data":null})");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    rows = ReadServerList(
        R"({"errCode":0,"data":[{"Name":"r1","IpAddr":"10.0.0.1","Port":16818,)"
        R"("TunnelServerPort":0,"P2PServerPort":7,"PrivToken":"tok12","SecondToken":"s",)"
        R"("IsBelong":true,"Extra":[1]}]})");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(r.Name, "r1");
    EXPECT_EQ(r.IpAddr, "10.0.0.1");
    EXPECT_EQ(r.Port, 16818);
    EXPECT_EQ(r.P2PServerPort, 7);
    EXPECT_EQ(r.PrivToken, "tok12");
    EXPECT_EQ(r.SecondToken, "s");
    EXPECT_TRUE(r.IsBelong);
    for (const char* bad : {R"({"data":{"Name":"r"}})", R"([])", "not json"})
        EXPECT_FALSE(ReadServerList(bad)) << bad;
    // Another installation's odd row: mistyped or out-of-range members stay empty, the
    // other members and rows are kept; a row that is no object is left out.
    rows = ReadServerList(
        R"({"data":[5,{"Name":"r2","Port":"16818","IsBelong":"true","ConnectNum":99999999999,)"
        R"("Remark":["x"],"IpAddr":"10.0.0.2"},{"Name":1,"Remark":"ok"}]})");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Name, "r2");
    EXPECT_EQ((*rows)[0].IpAddr, "10.0.0.2");
    EXPECT_EQ((*rows)[0].Port, 0);
    EXPECT_FALSE((*rows)[0].IsBelong);
    EXPECT_EQ((*rows)[0].ConnectNum, 0);
    EXPECT_EQ((*rows)[0].Remark, "");
    EXPECT_EQ((*rows)[1].Name, "");
    EXPECT_EQ((*rows)[1].Remark, "ok");
}

TEST(DataCenterName, IsTiedToTheMachine) {
    const std::string other(32, 'f');
    struct Case {
        std::string stored;
        std::optional<std::string> want;
        bool foreign = false;
    };
    const std::vector<Case> cases = {
        {"N1700000000", "N1700000000" + kMid},
        {"N1000000000", std::nullopt},  // official names keep no tail
        {"", "N1700000123" + kMid},
        {"relay", "N1700000123" + kMid},
        {"N1700000000" + kMid, std::nullopt},
        {"N1700000000" + other, "N1700000000" + kMid, true},
        {"N1700000000abc", "N1700000000" + kMid, true},
        {"N1000000000" + other, "N1000000000" + kMid, true},
    };
    for (const auto& c : cases) {
        const auto fix = FixLocalName(c.stored, kMid, 1'700'000'123);
        EXPECT_EQ(fix.name, c.want) << c.stored;
        EXPECT_EQ(fix.foreignTail, c.foreign) << c.stored;
    }
}

// The client's requests against the scripted data centre. The token needs escaping.
class DataCenterCalls : public ::testing::Test {
  protected:
    static constexpr const char* kToken = "dc tok&en=1";

    static void SetUpTestSuite() {
        fake = new test::FakeService("datacenter.py", {"--token", kToken});
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(fake->port(), 0);
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(core::Settings().Load(dir / "qvhub-config.db", test::FixedDefaults()));
        core::Settings().Mutate([](TotalAllData& s) {
            s.BasicData.DCIpAddr = "127.0.0.1";
            s.BasicData.DCPort = std::to_string(fake->port());
            s.BasicData.DCToken = kToken;
            s.LocalServer.Name = "N1700000000" + kMid;
            s.LocalServer.IP = "127.0.0.1";
            s.LocalServer.Port = 16818;
            s.LocalServer.Token = "loctok12";
            s.LocalServer.SecondToken = "second";
            s.LocalServer.MaxConnectNum = 10;
            s.LocalServer.Global = "off";
            s.TunnelServer.Switch = true;
            s.TunnelServer.ListenPort = 6000;
            s.P2PServer.ServerStatus = false;
            s.P2PServer.ServerListenPort = 6999;
            s.SelectServer = {};
            s.SelectServer.Index = 1;
        });
        serverSelected = false;
        Control("/_control/reset");
    }

    json Control(const std::string& path, const json& body = nullptr) {
        core::HttpRequest r;
        r.method = body.is_null() && path == "/_control/calls" ? "GET" : "POST";
        r.url = "http://127.0.0.1:" + std::to_string(fake->port()) + path;
        if (!body.is_null()) r.body = body.dump();
        auto reply = http.Do(r);
        EXPECT_TRUE(reply) << reply.error().message;
        return reply ? json::parse(reply->body) : json();
    }
    void Script(const std::string& route, std::vector<std::string> bodies) {
        Control("/_control/script", {{"route", route}, {"bodies", bodies}});
    }
    json Calls() { return Control("/_control/calls"); }
    int Count(const std::string& route) {
        int n = 0;
        for (const auto& c : Calls())
            n += c["route"] == route;
        return n;
    }
    std::vector<std::string> Routes() {
        std::vector<std::string> out;
        for (const auto& c : Calls())
            out.push_back(c["route"]);
        return out;
    }
    static core::SelectServer Selected() {
        return core::Settings().Get(&TotalAllData::SelectServer);
    }

    static test::FakeService* fake;
    test::TempDir dir;
    core::HttpClient http;
    DataCenter dc{platform::SystemClock(), RelayTimings{}, kMid};
};
test::FakeService* DataCenterCalls::fake = nullptr;

TEST_F(DataCenterCalls, RegistrationKeepsTheKeyAndEscapesEveryValue) {
    // An errCode as a text is no answer: no key.
    Script("create-client-service", {R"({"errCode":"0","errMsg":"textkey"})"});
    std::string message = "stale";
    EXPECT_FALSE(dc.PostConnectDataServer("N1700000000" + kMid, &message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(dc.RegistryKey(), "");

    Script("create-client-service", {R"({"errCode":1,"errMsg":"name exist!"})"});
    auto s = dc.PostConnectDataServer("N1700000000" + kMid, &message);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "name exist!");
    EXPECT_EQ(message, "name exist!");

    ASSERT_TRUE(dc.PostConnectDataServer("a b&c", &message));
    EXPECT_EQ(dc.RegistryKey(), "key0000001");
    const auto calls = Calls();
    const auto& last = calls.back();
    EXPECT_TRUE(std::string(last["rawQuery"]).starts_with("token=dc%20tok%26en%3D1")) << last;
    const json form = last["form"];
    EXPECT_EQ(form["name"], "a b&c");
    EXPECT_EQ(form["ipAddr"], "127.0.0.1");
    EXPECT_EQ(form["port"], "16818");
    EXPECT_EQ(form["privToken"], "loctok12");
    EXPECT_EQ(form["secondToken"], "a9f0e61a137d86aa9db53465e0801612");  // MD5 of "second"
    EXPECT_EQ(form["status"], "off");
    EXPECT_EQ(form["global"], "off");
    EXPECT_EQ(form["maxConnectNum"], "10");
    EXPECT_EQ(form["tunnelServerPort"], "6000");
    EXPECT_EQ(form["p2pServerPort"], "0");
    EXPECT_EQ(form.size(), 11u);
}

TEST_F(DataCenterCalls, ListRegistersFirstAndKeepsTips) {
    auto body = dc.GetServerList("priv", "");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(Routes(), (std::vector<std::string>{"create-client-service", "list-client-service"}));
    auto q = Calls().back()["query"];
    EXPECT_EQ(q["ks"], "key0000001");
    EXPECT_EQ(q["sn"], "");
    EXPECT_EQ(q["pn"], "N1700000000" + kMid);
    EXPECT_EQ(dc.RegistryTips(), "fake tips");

    // No "tips": the last ones stay. "all" asks without sn.
    Script("list-client-service", {R"({"errCode":0,"errMsg":"","data":null})"});
    ASSERT_TRUE(dc.GetServerList("all", "ignored"));
    q = Calls().back()["query"];
    EXPECT_EQ(q["ks"], "all");
    EXPECT_FALSE(q.contains("sn"));
    EXPECT_EQ(dc.RegistryTips(), "fake tips");

    for (const char* mode : {"notall", "tansfer-server"}) {
        ASSERT_TRUE(dc.GetServerList(mode, "r1"));
        EXPECT_EQ(Calls().back()["query"]["sn"], "r1");
    }
    Script("list-client-service", {R"({"errCode":0,"errMsg":"","tips":7})",
                                   R"({"errCode":1,"errMsg":"keys error!","tips":"no"})"});
    EXPECT_FALSE(dc.GetServerList("priv", ""));
    auto refused = dc.GetServerList("priv", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "keys error!");
    EXPECT_EQ(dc.RegistryTips(), "fake tips");
}

TEST_F(DataCenterCalls, HeartbeatCode100VoidsTheSelection) {
    serverSelected = true;
    Script("heartbeat", {R"({"errCode":1,"errMsg":"n unexist!"})"});
    EXPECT_FALSE(dc.GetFromHB("me", "r1"));
    EXPECT_TRUE(serverSelected);
    Script("heartbeat", {R"({"errCode":100,"errMsg":"select again"})"});
    auto s = dc.GetFromHB("me", "r1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "select again");
    EXPECT_FALSE(serverSelected);
    EXPECT_TRUE(dc.GetFromHB("me", ""));
    EXPECT_EQ(Calls().back()["query"]["sn"], "");
}

// The registry selects the relay a heartbeat names: a selection or release made while a
// heartbeat naming the old relay is on its way waits for its answer, and the next
// heartbeat names the new choice.
TEST_F(DataCenterCalls, HeartbeatNeverCrossesASelection) {
    const std::string own = "N1700000000" + kMid;
    struct Case {
        const char* what;
        std::function<Status()> change;
        std::string after;  // the selection the next heartbeat names
    };
    const Case cases[] = {
        {"a selection", [&] { return dc.SelectServer(own); }, own},
        {"a release", [&] { return dc.UnSelectServer(false); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Control("/_control/reset");
        Control("/_control/rows", json::array({{{"Name", "r1"}, {"IpAddr", "10.0.0.1"}},
                                               {{"Name", own}, {"IpAddr", "10.0.0.2"}}}));
        core::Settings().Mutate([](TotalAllData& s) { s.SelectServer.Name = "r1"; });
        Control("/_control/hold", {{"route", "heartbeat"}, {"ms", 1500}});
        std::thread beat([&] { dc.SendHeartbeat(); });
        for (int i = 0; i < 2000 && Count("heartbeat") == 0; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(Count("heartbeat"), 1);
        EXPECT_TRUE(c.change());
        beat.join();
        Control("/_control/hold", {{"route", "heartbeat"}, {"ms", 0}});
        EXPECT_TRUE(dc.SendHeartbeat());
        const auto calls = Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front()["query"]["sn"], "r1");
        for (std::size_t i = 1; i + 1 < calls.size(); ++i)
            EXPECT_EQ(calls[i]["during"], json::array()) << calls[i]["route"];
        EXPECT_EQ(calls.back()["route"], "heartbeat");
        EXPECT_EQ(calls.back()["query"]["sn"], c.after);
    }
}

TEST_F(DataCenterCalls, UpdateRegistersWhenTheRecordIsUnknown) {
    // No key yet: register first, then update with it.
    ASSERT_TRUE(dc.UpdateLocalServer(true));
    EXPECT_EQ(Routes(),
              (std::vector<std::string>{"create-client-service", "update-client-service"}));
    EXPECT_EQ(Calls().back()["form"]["keys"], "key0000001");
    EXPECT_EQ(Calls().back()["form"].size(), 12u);
    EXPECT_FALSE(Calls().front()["form"].contains("keys"));  // none to show yet

    Control("/_control/reset");
    Script("update-client-service", {R"({"errCode":1,"errMsg":"N1 unexist!"})"});
    ASSERT_TRUE(dc.UpdateLocalServer(true));
    EXPECT_EQ(Routes(), (std::vector<std::string>{"update-client-service", "create-client-service",
                                                  "update-client-service"}));
    // Registering again, it shows the keys it holds (over loopback nothing else proves it).
    EXPECT_EQ(Calls()[1]["form"]["keys"], "key0000001");

    Control("/_control/reset");
    Script("update-client-service",
           {R"({"errCode":1,"errMsg":"N1 unexist!"})", R"({"errCode":1,"errMsg":"N1 unexist!"})"});
    auto s = dc.UpdateLocalServer(true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "N1 unexist!");
    EXPECT_EQ(Routes().size(), 3u);  // one more registration only
    Script("update-client-service", {R"({"errCode":1,"errMsg":"keys error!"})"});
    EXPECT_EQ(dc.UpdateLocalServer(true).error().message, "keys error!");
}

TEST_F(DataCenterCalls, SelectAndUnselect) {
    const std::string own = "N1700000000" + kMid;
    Control("/_control/rows", json::array({{{"Name", "r1"},
                                            {"IpAddr", "10.0.0.1"},
                                            {"Port", 16818},
                                            {"TunnelServerPort", 6000},
                                            {"P2PServerPort", 6999},
                                            {"PrivToken", "tok12"},
                                            {"SecondToken", "s2"}},
                                           {{"Name", own},
                                            {"IpAddr", "203.0.113.9"},
                                            {"Port", 17000},
                                            {"PrivToken", "loctok12"}}}));
    EXPECT_EQ(dc.SelectServer("nobody").error().message, "not found name");
    EXPECT_FALSE(serverSelected);

    ASSERT_TRUE(dc.SelectServer("r1"));
    EXPECT_TRUE(serverSelected);
    auto t = Selected();
    EXPECT_EQ((std::tuple(t.Name, t.IP, t.Port, t.TunnelServerPort, t.P2PServerPort, t.Token,
                          t.SecondToken)),
              (std::tuple(std::string("r1"), std::string("10.0.0.1"), std::int64_t{16818},
                          std::int64_t{6000}, std::int64_t{6999}, std::string("tok12"),
                          std::string("s2"))));
    const auto form = Calls().back()["form"];
    EXPECT_EQ(form, (json{{"pn", own}, {"sn", "r1"}, {"ks", "key0000001"}}));

    // Its own server is reached over loopback.
    ASSERT_TRUE(dc.SelectServer(own));
    EXPECT_EQ(Selected().IP, "127.0.0.1");
    EXPECT_EQ(Selected().Port, 17000);

    // A refused selection: the flag goes, the stored record stays.
    Script("select-server", {R"j({"errCode":1,"errMsg":"reach the maximum 1(1)"})j"});
    EXPECT_EQ(dc.SelectServer("r1").error().message, "reach the maximum 1(1)");
    EXPECT_FALSE(serverSelected);
    EXPECT_EQ(Selected().Name, own);

    Script("unselect-server", {R"({"errCode":1,"errMsg":"keys error!"})"});
    EXPECT_EQ(dc.UnSelectServer(false).error().message, "keys error!");
    EXPECT_EQ(Selected().Name, own);
    Script("unselect-server", {R"({"errCode":1,"errMsg":"keys error!"})"});
    serverSelected = true;
    ASSERT_TRUE(dc.UnSelectServer(true));
    EXPECT_FALSE(serverSelected);
    core::SelectServer cleared;
    cleared.Index = 1;
    EXPECT_EQ(Selected(), cleared);
    EXPECT_EQ(dc.UnSelectServer(true).error().message, "not choose server");
}

TEST_F(DataCenterCalls, ClosedLinkFailsEveryRequest) {
    core::Settings().Mutate([](TotalAllData& s) {
        s.SelectServer.Name = "r1";
        s.SelectServer.IsClose = true;
    });
    const std::string closed(kLinkClosed);
    std::string message;
    EXPECT_EQ(dc.PostConnectDataServer("n", &message).error().message, closed);
    EXPECT_EQ(message, closed);
    EXPECT_EQ(dc.UpdateLocalServer(true).error().message, closed);
    EXPECT_EQ(dc.GetServerList("all", "").error().message, closed);
    EXPECT_EQ(dc.SelectServer("r1").error().message, closed);
    EXPECT_EQ(dc.UnSelectServer(false).error().message, closed);
    EXPECT_EQ(dc.GetFromHB("n", "r1").error().message, closed);
    // A forced unselect still clears the selection here.
    ASSERT_TRUE(dc.UnSelectServer(true));
    EXPECT_EQ(Selected().Name, "");
    EXPECT_TRUE(Selected().IsClose);
    EXPECT_TRUE(Calls().empty());
    // The registration loop ends at once.
    platform::FakeClock clock;
    DataCenter loops(clock, RelayTimings{}, kMid);
    loops.ConnectDataServer({});
    EXPECT_TRUE(Calls().empty());
}

// The three loops on a fake clock: a name taken elsewhere gives a new candidate, the
// stored relay is selected again after each registration, and a heartbeat answering 100
// brings a new registration and selection.
TEST_F(DataCenterCalls, LoopsRegisterHeartbeatAndSelectAgain) {
    core::Settings().Mutate([](TotalAllData& s) {
        s.LocalServer.Name = "N1600000000";
        s.SelectServer.Name = "r1";
    });
    Control("/_control/rows", json::array({{{"Name", "r1"}, {"IpAddr", "10.0.0.1"}, {"Port", 1}}}));
    Script("create-client-service", {R"({"errCode":1,"errMsg":"name exist!"})"});
    platform::FakeClock clock;
    DataCenter loops(clock, RelayTimings{}, kMid);
    auto until = [&](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) {
            clock.Advance(1s);
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    };
    loops.Start();
    ASSERT_TRUE(until([&] { return serverSelected.load() && loops.HeartbeatOK(); }));
    const auto creates = Calls();
    ASSERT_GE(creates.size(), 2u);
    EXPECT_EQ(creates[0]["form"]["name"], "N1600000000" + kMid);
    const std::string second = creates[1]["form"]["name"];
    EXPECT_NE(second, creates[0]["form"]["name"]);
    EXPECT_TRUE(second.starts_with("N17") && second.ends_with(kMid) && second.size() == 43)
        << second;
    EXPECT_EQ(core::Settings().Get(&TotalAllData::LocalServer).Name, second);
    EXPECT_TRUE(loops.Registered());
    EXPECT_EQ(Count("select-server"), 1);

    Script("heartbeat", {R"({"errCode":100,"errMsg":"again"})"});
    ASSERT_TRUE(until([&] { return Count("select-server") == 2 && serverSelected.load(); }));
    EXPECT_GE(Count("create-client-service"), 3);
    loops.Stop();
}

// A relay left during the loop's pause before it selects again stays left.
TEST_F(DataCenterCalls, LoopNeverSelectsARelayLeftDuringItsPause) {
    core::Settings().Mutate([](TotalAllData& s) { s.SelectServer.Name = "r1"; });
    Control("/_control/rows", json::array({{{"Name", "r1"}, {"IpAddr", "10.0.0.1"}, {"Port", 1}}}));
    platform::FakeClock clock;
    DataCenter loops(clock, RelayTimings{}, kMid);
    loops.Start();
    // Registered, and now in the pause (the fake clock has not moved).
    for (int i = 0; i < 400 && Count("create-client-service") == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Count("create-client-service"), 1);
    ASSERT_TRUE(loops.UnSelectServer(true));
    for (int i = 0; i < 200; ++i) {
        clock.Advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    loops.Stop();
    EXPECT_EQ(Count("select-server"), 0);
    EXPECT_EQ(Selected().Name, "");
    EXPECT_FALSE(serverSelected);
}

}  // namespace
}  // namespace qvhub::relay::dataserver
