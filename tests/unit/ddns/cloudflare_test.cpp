#include "ddns/cloudflare.h"

#include <gtest/gtest.h>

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

using core::CloudflareMap;
using core::TotalAllData;
using nlohmann::json;

// The client and the provider against the fake API, which checks the exact token.
class CloudflareCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake = new test::FakeService("cloudflare.py", {"--token", "tok"});
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(fake->port(), 0);
        saved = *core::GetServiceConfig();
        auto c = saved;
        c.endpoints["cloudflare"] = Base();
        core::SetServiceConfig(std::move(c));
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(core::Settings().Load(dir / "qvhub-config.db", test::FixedDefaults()));
        core::Settings().Mutate([](TotalAllData& s) {
            s.DNSConfig.Switch = true;
            s.DNSConfig.CloudflareDNS = {};
            s.DNSConfig.CloudflareDNS.KeyID = "zone1";
            s.DNSConfig.CloudflareDNS.KeySecret = WrapSecret("tok");
            s.DNSConfig.CloudflareDNS.RefreshTime = 600;
        });
        state.SetExternalIP("203.0.113.7");
        state.SetExternalIPV6("2001:db8::7");
        SetZones(json::object());
    }
    void TearDown() override { core::SetServiceConfig(saved); }

    static std::string Base() { return test::FakeBase(*fake); }

    json Control(const std::string& method, const std::string& path, std::string body = {}) {
        return test::FakeControl(http, *fake, method, path, std::move(body));
    }
    void SetZones(json zones) { Control("POST", "/_control/records", zones.dump()); }
    json Calls() { return Control("GET", "/_control/state")["calls"]; }
    json Zone(const std::string& z) { return Control("GET", "/_control/state")["zones"][z]; }

    static CloudflareMap Entry(std::string name, std::string rr, bool fixed = false,
                               std::string value = {}) {
        CloudflareMap e;
        e.Name = std::move(name);
        e.RR = std::move(rr);
        e.Type = "A";
        e.DomainName = "example.com";
        e.Value = std::move(value);
        e.Flag = fixed;
        e.UpdateFlag = true;  // as the handlers build it
        e.Switch = true;
        return e;
    }
    static CloudflareMap Live(const std::string& name) {
        return core::Settings().Read([&](const TotalAllData& s) {
            for (const auto& e : s.DNSConfig.CloudflareDNS.CloudflareMap)
                if (e.Name == name) return e;
            return CloudflareMap{};
        });
    }
    OpAnswer Activate(const std::string& zone, const std::string& token, CloudflareMap e) {
        CloudflareClient client(http, Base(), token);
        return ActivateCloudflare(client, zone, e);
    }

    static test::FakeService* fake;
    core::ServiceConfig saved;
    test::TempDir dir;
    DdnsState state;
    core::HttpClient http;
};
test::FakeService* CloudflareCalls::fake = nullptr;

json Rec(json id, std::string name, std::string content, std::string type = "A") {
    return {{"id", std::move(id)}, {"type", type}, {"name", name},
            {"content", content},  {"ttl", 300},   {"proxied", true}};
}

TEST_F(CloudflareCalls, ActivationTable) {
    const std::string zonePath = "/client/v4/zones/zone1/dns_records";
    struct Case {
        const char* what;
        json records;
        OpAnswer answer;
        json calls;  // [method, path, body] after the list
    } cases[] = {
        {"already right",
         json::array({Rec("a1", "www.example.com", "203.0.113.7")}),
         {0, "更新成功"},
         json::array()},
        {"numeric id, other content, proxied kept",
         json::array({Rec("x", "WWW.example.com", "1.1.1.1"),
                      Rec(12345, "www.example.com", "1.1.1.1"),
                      Rec(777, "www.example.com", "2.2.2.2")}),
         {0, "更新成功"},
         json::array({json::array(
             {"PUT", zonePath + "/12345",
              R"({"type":"A","name":"www.example.com","content":"203.0.113.7","ttl":300,"proxied":true})"})})},
        {"none",
         json::array({Rec("aaaa", "www.example.com", "::1", "AAAA")}),
         {0, "创建成功"},
         json::array({json::array(
             {"POST", zonePath,
              R"({"type":"A","name":"www.example.com","content":"203.0.113.7","ttl":300})"})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetZones({{"zone1", c.records}});
        const auto a = Activate("zone1", "tok", Entry("web", "www", true, "203.0.113.7"));
        EXPECT_EQ(a.code, c.answer.code);
        EXPECT_EQ(a.message, c.answer.message);
        auto calls = Calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0][0], "GET");
        EXPECT_EQ(calls[0][1], zonePath + "?page=1&per_page=100");
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(CloudflareCalls, RefusedTokenFailsWithoutCreating) {
    const auto a = Activate("zone1", "wrong", Entry("web", "www", true, "203.0.113.7"));
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message, "Forbidden");
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(CloudflareCalls, ZoneIdIsOneEscapedSegment) {
    const auto a = Activate("a/b c", "tok", Entry("web", "www", true, "203.0.113.7"));
    EXPECT_EQ(a.message, "创建成功");
    const auto calls = Calls();
    EXPECT_EQ(calls[0][1], "/client/v4/zones/a%2Fb%20c/dns_records?page=1&per_page=100");
    EXPECT_EQ(Zone("a/b c").size(), 1u);
}

TEST_F(CloudflareCalls, ListIsReadToTheLastPage) {
    json records = json::array();
    for (int i = 0; i < 150; ++i)
        records.push_back(Rec(i + 1, "h" + std::to_string(i) + ".example.com", "1.1.1.1"));
    SetZones({{"zone1", records}});
    const auto a = Activate("zone1", "tok", Entry("web", "h140", true, "1.1.1.1"));
    EXPECT_EQ(a.message, "更新成功");
    EXPECT_EQ(Calls().size(), 2u);  // two pages, nothing written
}

TEST_F(CloudflareCalls, TransportFailureIsTheSendsError) {
    CloudflareClient client(http, "http://127.0.0.1:1", "tok");
    const auto a = ActivateCloudflare(client, "zone1", Entry("web", "www", true, "1.1.1.1"));
    EXPECT_EQ(a.code, 1);
    EXPECT_FALSE(a.message.empty());
}

TEST_F(CloudflareCalls, PassSendsFixedEntryOnlyWhenDue) {
    CloudflareProvider p(state);
    ASSERT_EQ(p.Add(Entry("fixed", "www", true, "198.51.100.1")).code, 0);
    ASSERT_EQ(p.Add(Entry("fixed", "other")).message, "fixed 已经存在");
    p.Pass();  // first pass
    EXPECT_EQ(Live("fixed").Status, "创建成功");
    EXPECT_FALSE(Live("fixed").UpdateFlag);
    p.Pass();  // nothing due
    EXPECT_EQ(Calls().size(), 2u);

    // A refused token: the failed send stays due and is tried again.
    core::Settings().Mutate(
        [](TotalAllData& s) { s.DNSConfig.CloudflareDNS.KeySecret = WrapSecret("bad"); });
    ASSERT_EQ(p.Update(Entry("fixed", "www", true, "198.51.100.2")).code, 0);
    p.Pass();
    EXPECT_EQ(Live("fixed").Status, "Forbidden");
    EXPECT_TRUE(Live("fixed").UpdateFlag);
    EXPECT_EQ(Live("fixed").Value, "198.51.100.2");
    p.Pass();
    EXPECT_EQ(Calls().size(), 4u);

    // "***" keeps the stored token; a new one is stored wrapped and makes every entry due.
    ASSERT_EQ(p.UpdateKey("zone1", "***", 600).code, 0);
    EXPECT_EQ(UnwrapSecret(p.Get().KeySecret), "bad");
    ASSERT_EQ(p.UpdateKey("zone1", "tok", 600).code, 0);
    EXPECT_EQ(UnwrapSecret(p.Get().KeySecret), "tok");
    p.Pass();
    EXPECT_EQ(Live("fixed").Status, "更新成功");
    EXPECT_EQ(Zone("zone1")[0]["content"], "198.51.100.2");

    // An auto entry follows the address.
    ASSERT_EQ(p.Add(Entry("auto", "home")).code, 0);
    p.Pass();
    EXPECT_EQ(Live("auto").Value, "203.0.113.7");
    state.SetExternalIP("203.0.113.9");
    p.Pass();
    EXPECT_EQ(Live("auto").Value, "203.0.113.9");
    EXPECT_EQ(Zone("zone1")[1]["content"], "203.0.113.9");

    ASSERT_EQ(p.Delete("auto").code, 0);
    EXPECT_EQ(p.Delete("auto").message, "auto 不存在");
    EXPECT_EQ(p.Get().CloudflareMap.size(), 1u);
}

TEST_F(CloudflareCalls, MissingKeyLeavesEntriesAlone) {
    CloudflareProvider p(state);
    core::Settings().Mutate([](TotalAllData& s) { s.DNSConfig.CloudflareDNS.KeySecret.clear(); });
    ASSERT_EQ(p.Add(Entry("web", "www")).code, 0);
    p.Pass();
    EXPECT_EQ(Live("web").Status, std::string(kStatusNoKey));
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace qvhub::ddns

namespace qvhub::ddns {
namespace {

// A list reply's fields of the wrong type or size: a TTL that does not fit keeps the
// default, a record without usable texts is passed over, a page count is bounded.
TEST(CloudflareList, WrongTypedAndHugeFields) {
    struct Case {
        const char* what;
        std::string body;
        std::size_t records;
        std::int64_t ttl;  // of the first record
        int pages;
    } cases[] = {
        {"huge ttl", R"({"result":[{"id":"a","type":"A","name":"n","content":"c","ttl":1e300}]})",
         1, 300, 0},
        {"negative huge ttl",
         R"({"result":[{"id":"a","type":"A","name":"n","content":"c","ttl":-1e300}]})", 1, 300, 0},
        {"ttl beyond 64 bits",
         R"({"result":[{"id":"a","type":"A","name":"n","content":"c","ttl":18446744073709551615}]})",
         1, 300, 0},
        {"ttl as text", R"({"result":[{"id":"a","type":"A","name":"n","content":"c","ttl":"1"}]})",
         1, 300, 0},
        {"fractional ttl", R"({"result":[{"id":"a","type":"A","name":"n","content":"c","ttl":60.5}]})",
         1, 60, 0},
        {"name of another type", R"({"result":[{"id":"a","type":"A","name":5,"content":"c"}]})", 0,
         0, 0},
        {"id huge", R"({"result":[{"id":1e300,"type":"A","name":"n","content":"c"}]})", 1, 300, 0},
        {"pages huge", R"({"result_info":{"total_pages":1e300},"result":[]})", 0, 0, 0},
        {"pages beyond 64 bits",
         R"({"result_info":{"total_pages":18446744073709551615},"result":[]})", 0, 0, 0},
        {"pages bounded", R"({"result_info":{"total_pages":5000000},"result":[]})", 0, 0, 1000},
        {"result not a list", R"({"result":{}})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int pages = 0;
        auto got = DecodeCloudflareList(c.body, &pages);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), c.records);
        if (!got->empty()) {
            EXPECT_EQ(got->front().ttl, c.ttl);
        }
        EXPECT_EQ(pages, c.pages);
    }
}

}  // namespace
}  // namespace qvhub::ddns
