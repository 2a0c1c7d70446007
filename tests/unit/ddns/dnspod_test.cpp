#include "ddns/dnspod.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "core/config_file.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "ddns/secret_wrap.h"
#include "support/fake_control.h"
#include "support/fake_service.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::ddns {
namespace {

using core::TencentcloudMap;
using core::TotalAllData;
using nlohmann::json;

TEST(Tc3Sign, KnownAnswer) {
    const auto s = Tc3Sign("AKIDtest", "testkey", "dnspod.tencentcloudapi.com",
                           "DescribeRecordList", R"({"Domain":"example.com"})", 1700000000);
    EXPECT_EQ(s.date, "2023-11-14");
    EXPECT_EQ(s.signature, "50413baa71ec74e5c4c079749df53164b849617b892b419c808fdeb7a254b6c8");
    EXPECT_EQ(s.authorization,
              "TC3-HMAC-SHA256 Credential=AKIDtest/2023-11-14/dnspod/tc3_request, "
              "SignedHeaders=content-type;host;x-tc-action, Signature=" +
                  s.signature);
    // 00:30 on the 15th in UTC+8 is still the 14th in UTC.
    EXPECT_EQ(Tc3Sign("a", "b", "h", "X", "", 1699979400).date, "2023-11-14");  // 16:30 UTC
}

// The client against the fake API, which recomputes every signature.
class DnspodCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake = new test::FakeService("dnspod.py"); }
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
    json State() { return Control("GET", "/_control/state"); }
    // The next replies, as they stand, whatever is asked.
    void Script(std::initializer_list<std::string> bodies) {
        json replies = json::array();
        for (const auto& b : bodies) replies.push_back({{"body", b}});
        Control("POST", "/_control/replies", replies.dump());
    }

    OpAnswer Activate(TencentcloudMap e, std::string key = "testkey") {
        DnspodClient client(http, clock, Base(), "AKIDtest", key);
        return ActivateDnspod(client, e);
    }
    static TencentcloudMap Entry(std::string rr, std::string value, std::string type = "A") {
        TencentcloudMap e;
        e.Name = "e";
        e.RR = std::move(rr);
        e.Type = std::move(type);
        e.Value = std::move(value);
        e.DomainName = "example.com";
        e.Flag = true;
        return e;
    }

    static test::FakeService* fake;
    platform::FakeClock clock{std::chrono::system_clock::now()};
    core::HttpClient http;
};
test::FakeService* DnspodCalls::fake = nullptr;

json Rec(std::int64_t id, std::string name, std::string value, std::string type = "A") {
    return {{"RecordId", id}, {"Type", type}, {"Name", name},
            {"Value", value}, {"TTL", 600},   {"Status", "ENABLE"}};
}

TEST_F(DnspodCalls, ActivationTable) {
    struct Case {
        const char* what;
        json records;
        OpAnswer answer;
        std::vector<std::string> writes;  // actions after the list
    } cases[] = {
        {"already right", json::array({Rec(1, "www", "203.0.113.7")}), {0, "更新成功"}, {}},
        {"first match changed, 64-bit id",
         json::array({Rec(1, "WWW", "1.1.1.1"), Rec(9000000000123, "www", "1.1.1.1"),
                      Rec(3, "www", "2.2.2.2")}),
         {0, "更新成功"},
         {"ModifyRecord"}},
        {"no records at all", json::array(), {0, "创建成功"}, {"CreateRecord"}},
        {"other type",
         json::array({Rec(1, "www", "::1", "AAAA")}),
         {0, "创建成功"},
         {"CreateRecord"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDomains({{"example.com", c.records}});
        const auto a = Activate(Entry("www", "203.0.113.7"));
        EXPECT_EQ(a.code, c.answer.code);
        EXPECT_EQ(a.message, c.answer.message);
        const auto calls = State()["calls"];
        ASSERT_EQ(calls.size(), c.writes.size() + 1);
        EXPECT_EQ(calls[0][0], "DescribeRecordList");
        // An empty domain is the API's NoDataOfRecord answer; the writes must be accepted.
        for (std::size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i][2], "") << calls[i];
        for (std::size_t i = 0; i < c.writes.size(); ++i)
            EXPECT_EQ(calls[i + 1][0], c.writes[i]);
    }
    SetDomains({{"example.com", json::array({Rec(9000000000123, "www", "1.1.1.1")})}});
    Activate(Entry("www", "203.0.113.7"));
    EXPECT_EQ(
        State()["calls"][1][1],
        R"({"Domain":"example.com","RecordType":"A","RecordLine":"默认","Value":"203.0.113.7","RecordId":9000000000123,"SubDomain":"www"})");
}

TEST_F(DnspodCalls, QuotesAndBackslashesAreEscapedAndSigned) {
    const auto a = Activate(Entry("a\"b\\c", "v \"1\" \\", "TXT"));
    EXPECT_EQ(a.message, "创建成功");
    const auto rec = State()["domains"]["example.com"][0];
    EXPECT_EQ(rec["Name"], "a\"b\\c");
    EXPECT_EQ(rec["Value"], "v \"1\" \\");
}

TEST_F(DnspodCalls, ErrorsBecomeTheStatus) {
    // A wrong key: the list fails with the API's message and nothing is created.
    auto a = Activate(Entry("www", "1.1.1.1"), "wrong");
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message, "The provided credentials could not be validated.");
    EXPECT_EQ(State()["calls"].size(), 1u);
    SetDomains({{"example.com", json::array({Rec(5, "www", "1.1.1.1")})}});
    // A clock 10 minutes off: the stamp is refused.
    clock.SetWall(std::chrono::system_clock::now() - std::chrono::minutes(10));
    a = Activate(Entry("www", "2.2.2.2"));
    EXPECT_EQ(a.message, "Signature expired");
    // Transport failure.
    DnspodClient dead(http, clock, "http://127.0.0.1:1", "AKIDtest", "testkey");
    EXPECT_EQ(ActivateDnspod(dead, Entry("www", "1.1.1.1")).code, 1);
}

TEST_F(DnspodCalls, ListIsReadToTheLastPage) {
    json records = json::array();
    for (int i = 0; i < 3005; ++i)
        records.push_back(Rec(i + 1, "h" + std::to_string(i), "1.1.1.1"));
    SetDomains({{"example.com", records}});
    EXPECT_EQ(Activate(Entry("h3004", "1.1.1.1")).message, "更新成功");
    EXPECT_EQ(State()["calls"].size(), 2u);
}

// Replies of the wrong shape fail the activation as that call's error; a list that cannot be
// read never leads to a second record.
TEST_F(DnspodCalls, WrongRepliesAreErrorsNotCrashes) {
    const std::string ok = R"({"Response":{"RecordCountInfo":{"TotalCount":1},"RecordList":[)";
    struct Case {
        const char* what;
        std::string list;
        OpAnswer answer;
        std::vector<std::string> writes;  // actions the fake saw after the scripted list
    } cases[] = {
        {"total as text",
         R"({"Response":{"RecordCountInfo":{"TotalCount":"2"},"RecordList":[]}})",
         {1, "Failed to unmarshal JSON response"},
         {}},
        {"total huge", R"({"Response":{"RecordCountInfo":{"TotalCount":1e300}}})",
         {1, "Failed to unmarshal JSON response"},
         {}},
        {"total beyond 64 bits",
         R"({"Response":{"RecordCountInfo":{"TotalCount":18446744073709551615}}})",
         {1, "Failed to unmarshal JSON response"},
         {}},
        {"no Response", "{}", {1, "Failed to unmarshal JSON response"}, {}},
        {"Response not an object", R"({"Response":[1]})", {1, "Failed to unmarshal JSON response"},
         {}},
        {"error code as a number", R"({"Response":{"Error":{"Code":4000}}})", {1, "4000"}, {}},
        {"error message as a number",
         R"({"Response":{"Error":{"Code":"X","Message":17}}})",
         {1, "17"},
         {}},
        {"not JSON", "<html>", {1, "Failed to unmarshal JSON response"}, {}},
        // Records whose fields cannot be read are passed over; the list itself is fine.
        {"id as text", ok + R"({"RecordId":"5","Type":"A","Name":"www","Value":"1.1.1.1"}]}})",
         {0, "创建成功"},
         {"CreateRecord"}},
        {"id too large",
         ok + R"({"RecordId":18446744073709551615,"Type":"A","Name":"www","Value":"1"}]}})",
         {0, "创建成功"},
         {"CreateRecord"}},
        {"id a float", ok + R"({"RecordId":1e300,"Type":"A","Name":"www","Value":"1"}]}})",
         {0, "创建成功"},
         {"CreateRecord"}},
        {"huge TTL and wrong types",
         ok + R"({"RecordId":5,"Type":"A","Name":"www","Value":"1.1.1.1","TTL":1e300,)"
              R"("Status":[]}]}})",
         {0, "更新成功"},
         {"ModifyRecord"}},
        {"value of another type",
         ok + R"({"RecordId":5,"Type":"A","Name":"www","Value":{"x":1}}]}})",
         {0, "更新成功"},
         {"ModifyRecord"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDomains({{"example.com", json::array({Rec(5, "www", "9.9.9.9")})}});
        Script({c.list});
        const auto a = Activate(Entry("www", "203.0.113.7"));
        EXPECT_EQ(a.code, c.answer.code);
        EXPECT_EQ(a.message, c.answer.message);
        const auto calls = State()["calls"];
        ASSERT_EQ(calls.size(), c.writes.size());
        for (std::size_t i = 0; i < c.writes.size(); ++i) EXPECT_EQ(calls[i][0], c.writes[i]);
    }
    // A write answered with an error object of the wrong types is still a failure.
    Script({R"({"Response":{"RecordCountInfo":{"TotalCount":0},"RecordList":[]}})",
            R"({"Response":{"Error":{"Code":1,"Message":2}}})"});
    EXPECT_EQ(Activate(Entry("www", "203.0.113.7")).message, "2");
}

}  // namespace
}  // namespace qvhub::ddns
