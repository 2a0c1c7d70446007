#include "ddns/nameyun.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_control.h"
#include "support/fake_service.h"

namespace qvhub::ddns {
namespace {

using core::NameYunMap;
using nlohmann::json;

// The client against the fake registrar, which checks Basic authorisation.
class NameYunCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake = new test::FakeService("nameyun.py"); }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(fake->port(), 0);
        SetDomains(json::object());
    }

    static std::string Base() { return test::FakeBase(*fake); }
    json Control(const std::string& method, const std::string& path, std::string body = {}) {
        return test::FakeControl(http, *fake, method, path, std::move(body));
    }
    void SetDomains(json d) { Control("POST", "/_control/records", d.dump()); }
    json Calls() { return Control("GET", "/_control/state")["calls"]; }

    OpAnswer Activate(std::string host, std::string token = "ny-token") {
        NameYunClient client(http, Base(), "nyuser", token);
        NameYunMap e;
        e.RR = std::move(host);
        e.Type = "A";
        e.Value = "203.0.113.7";
        e.DomainName = "example.com";
        return ActivateNameYun(client, e);
    }

    static test::FakeService* fake;
    core::HttpClient http;
};
test::FakeService* NameYunCalls::fake = nullptr;

json Rec(json id, std::string host, std::string answer) {
    return {{"id", std::move(id)}, {"type", "A"}, {"host", host}, {"answer", answer}, {"ttl", 300}};
}

TEST_F(NameYunCalls, ActivationTable) {
    const std::string path = "/v4/domains/example.com/records";
    const std::string body = R"({"type":"A","host":"www","answer":"203.0.113.7","ttl":300})";
    struct Case {
        const char* what;
        json records;
        std::string token;
        OpAnswer answer;
        json writes;
    } cases[] = {
        {"already right",
         json::array({Rec(7, "www", "203.0.113.7")}),
         "ny-token",
         {0, "更新成功"},
         json::array()},
        {"first match changed, no id in the body",
         json::array({Rec(42, "www", "1.1.1.1"), Rec(43, "www", "2.2.2.2")}),
         "ny-token",
         {0, "更新成功"},
         json::array({json::array({"PUT", path + "/42", body})})},
        {"host differs in case",
         json::array({Rec(7, "WWW", "203.0.113.7")}),
         "ny-token",
         {0, "创建成功"},
         json::array({json::array({"POST", path, body})})},
        {"refused credentials", json::array(), "wrong", {1, "Unauthorized"}, json::array()},
        {"an id that is text",
         json::array({Rec("7", "www", "1.1.1.1")}),
         "ny-token",
         {1, ""},
         json::array()},
        {"an id beyond 32 bits",
         json::array({Rec(4294967296, "www", "1.1.1.1")}),
         "ny-token",
         {1, ""},
         json::array()},
        {"an id beyond 64 bits",
         json::array({Rec(18446744073709551615ull, "www", "1.1.1.1")}),
         "ny-token",
         {1, ""},
         json::array()},
        {"an id that is huge",
         json::array({Rec(1e300, "www", "1.1.1.1")}),
         "ny-token",
         {1, ""},
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDomains({{"example.com", c.records}});
        const auto a = Activate("www", c.token);
        EXPECT_EQ(a.code, c.answer.code);
        if (!c.answer.message.empty()) {
            EXPECT_EQ(a.message, c.answer.message);
        }
        auto calls = Calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0], json::array({"GET", path, ""}));
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.writes);
    }
}

TEST_F(NameYunCalls, DomainIsOneEscapedSegment) {
    NameYunClient client(http, Base(), "nyuser", "ny-token");
    ASSERT_TRUE(client.List("a/b"));
    EXPECT_EQ(Calls()[0][1], "/v4/domains/a%2Fb/records");
}

}  // namespace
}  // namespace qvhub::ddns
