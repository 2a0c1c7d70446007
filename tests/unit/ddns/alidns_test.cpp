#include "ddns/alidns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config_file.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "support/fake_control.h"
#include "support/fake_service.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::ddns {
namespace {

using core::DNSMapping;
using core::TotalAllData;
using nlohmann::json;

// A pass against the fake AliDNS, which checks every signature, time stamp and nonce.
class AliDnsPass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake = new test::FakeService("alidns.py", {"--page-limit", "3"});
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(fake->port(), 0);
        saved = *core::GetServiceConfig();
        auto c = saved;
        c.endpoints["aliDns"] = Base();
        core::SetServiceConfig(std::move(c));
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(core::Settings().Load(dir / "qvhub-config.db", test::FixedDefaults()));
        core::Settings().Mutate([](TotalAllData& s) {
            s.DNSConfig.Switch = true;
            s.DNSConfig.AliyunDNS.KeyID = "testid";
            s.DNSConfig.AliyunDNS.KeySecret = "testsecret";
            s.DNSConfig.AliyunDNS.RefreshTime = 600;
        });
        state.SetExternalIP("203.0.113.7");
        state.SetExternalIPV6("2001:db8::7");
        SetRecords(json::array());
    }
    void TearDown() override { core::SetServiceConfig(saved); }

    static std::string Base() { return test::FakeBase(*fake); }

    json Control(const std::string& method, const std::string& path, std::string body = {}) {
        return test::FakeControl(http, *fake, method, path, std::move(body));
    }
    void SetRecords(json records) { Control("POST", "/_control/records", records.dump()); }
    json Records() { return Control("GET", "/_control/state")["records"]; }
    // Calls the fake accepted, by action.
    int Calls(const std::string& action) {
        int n = 0;
        const auto state = Control("GET", "/_control/state");
        for (const auto& c : state["calls"])
            if (c[0] == action && c[2] == "") ++n;
        return n;
    }
    static DNSMapping Entry(std::string name, std::string rr, bool sw = true,
                            std::string type = "A") {
        DNSMapping e;
        e.Name = std::move(name);
        e.RR = std::move(rr);
        e.Type = std::move(type);
        e.DomainName = "example.test";
        e.Switch = sw;
        return e;
    }
    void Add(DNSMapping e) {
        core::Settings().Mutate(
            [&](TotalAllData& s) { s.DNSConfig.AliyunDNS.DNSMapping.push_back(e); });
    }
    static DNSMapping Live(const std::string& name) {
        return core::Settings().Read([&](const TotalAllData& s) {
            for (const auto& e : s.DNSConfig.AliyunDNS.DNSMapping)
                if (e.Name == name) return e;
            return DNSMapping{};
        });
    }

    static test::FakeService* fake;
    core::ServiceConfig saved;
    test::TempDir dir;
    DdnsState state;
    // The fake refuses time stamps 15 minutes off its own clock.
    platform::FakeClock clock{std::chrono::system_clock::now()};
    AliDnsProvider provider{state, clock};
    core::HttpClient http;
};
test::FakeService* AliDnsPass::fake = nullptr;

TEST_F(AliDnsPass, AddsAnAutoEntryAndFindsItsRecordIdAtTheNextPass) {
    auto e = Entry("web", "www");
    ASSERT_EQ(provider.AddAliDns(e).code, 0);
    EXPECT_EQ(Live("web").Value, "203.0.113.7");
    provider.Pass();
    auto live = Live("web");
    EXPECT_EQ(live.Status, kAliStatusActive);
    EXPECT_EQ(live.RecordId, "");
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["Value"], "203.0.113.7");
    provider.Pass();
    live = Live("web");
    EXPECT_EQ(live.Status, kAliStatusActive);
    EXPECT_EQ(live.RecordId, records[0]["RecordId"]);
    EXPECT_EQ(Calls("AddDomainRecord"), 1);

    // The address moves: the switched-on entry updates its record.
    state.SetExternalIP("203.0.113.8");
    provider.Pass();
    EXPECT_EQ(Records()[0]["Value"], "203.0.113.8");
    EXPECT_EQ(Live("web").Value, "203.0.113.8");
    EXPECT_EQ(Calls("UpdateDomainRecord"), 1);
}

TEST_F(AliDnsPass, StatusesFromTheRecords) {
    SetRecords(json::array({
        {{"DomainName", "example.test"},
         {"RR", "off"},
         {"Type", "A"},
         {"Value", "203.0.113.7"},
         {"Status", "DISABLE"}},
        {{"DomainName", "example.test"}, {"RR", "two"}, {"Type", "A"}, {"Value", "1.1.1.1"}},
        {{"DomainName", "example.test"}, {"RR", "two"}, {"Type", "A"}, {"Value", "2.2.2.2"}},
        {{"DomainName", "example.test"}, {"RR", "old"}, {"Type", "A"}, {"Value", "9.9.9.9"}},
        {{"DomainName", "example.test"}, {"RR", "ok"}, {"Type", "A"}, {"Value", "203.0.113.7"}},
    }));
    Add(Entry("disabled", "off"));
    Add(Entry("twice", "two"));
    Add(Entry("stale", "old", false));
    Add(Entry("unmapped", "none", false));
    Add(Entry("enabled", "ok", false));
    provider.Pass();
    // Five records, three to a page: both pages, read once for all five entries.
    EXPECT_EQ(Calls("DescribeDomainRecords"), 2);
    EXPECT_EQ(Live("disabled").Status, kAliStatusInactive);
    EXPECT_EQ(Live("twice").Status, kAliStatusMany);
    EXPECT_EQ(Live("stale").Status, "映射9.9.9.9不匹配(请更新)");
    EXPECT_EQ(Live("unmapped").Status, kAliStatusUnmapped);
    EXPECT_EQ(Live("enabled").Status, kAliStatusActive);
    EXPECT_TRUE(Live("enabled").Switch) << "found enabled with the right value";
    EXPECT_FALSE(Live("stale").Switch);
    EXPECT_EQ(Calls("AddDomainRecord") + Calls("UpdateDomainRecord"), 0) << "nothing written";
    EXPECT_EQ(Records().size(), 5u);
    EXPECT_EQ(Records()[0]["Status"], "DISABLE") << "a disabled record stays disabled";
}

TEST_F(AliDnsPass, StepsBeforeAnyRequest) {
    Add(Entry("v6", "six", true, "AAAA"));
    Add(Entry("v4", "four"));
    auto fixed = Entry("fixed", "fix");
    fixed.Flag = true;
    fixed.Value = "192.0.2.1";
    Add(fixed);
    state.SetExternalIP("127.0.0.1");
    state.SetExternalIPV6("::1");
    core::Settings().Mutate([](TotalAllData& s) { s.DNSConfig.AliyunDNS.KeySecret = ""; });
    provider.Pass();
    EXPECT_EQ(Live("v6").Status, "获取外网IPV6地址失败");
    EXPECT_EQ(Live("v4").Status, "获取外网IPV4地址失败");
    EXPECT_EQ(Live("fixed").Status, "id或key为空");
    EXPECT_EQ(Control("GET", "/_control/state")["calls"].size(), 0u);
}

TEST_F(AliDnsPass, RefusedCredentialsAndStaleTimeStamps) {
    Add(Entry("a", "a"));
    Add(Entry("b", "b"));
    core::Settings().Mutate([](TotalAllData& s) { s.DNSConfig.AliyunDNS.KeySecret = "wrong"; });
    provider.Pass();
    EXPECT_EQ(Live("a").Status, "获取DNS失败:SignatureDoesNotMatch");
    EXPECT_EQ(Live("b").Status, "获取DNS失败:SignatureDoesNotMatch") << "a failure is not cached";

    core::Settings().Mutate(
        [](TotalAllData& s) { s.DNSConfig.AliyunDNS.KeySecret = "testsecret"; });
    clock.Advance(std::chrono::hours(1));
    provider.Pass();
    EXPECT_EQ(Live("a").Status, "获取DNS失败:InvalidTimeStamp.Expired");
}

TEST_F(AliDnsPass, AFailedSaveKeepsWhatAPassWrote) {
    ASSERT_EQ(provider.AddAliDns(Entry("web", "www")).code, 0);
    provider.Pass();
    ASSERT_EQ(Live("web").Status, kAliStatusActive);
    // The database cannot be opened any more: every save fails.
    std::filesystem::remove(dir / "qvhub-config.db");
    std::filesystem::create_directory(dir / "qvhub-config.db");
    for (auto answer : {provider.UpdateAliKey("other", "s2", 300),
                        provider.AddAliDns(Entry("second", "two")), provider.DeleteAliDns("web")}) {
        EXPECT_EQ(answer.code, 1);
        EXPECT_FALSE(answer.message.empty());
    }
    const auto s = provider.Section();
    EXPECT_EQ(s.KeyID, "testid");
    EXPECT_EQ(s.RefreshTime, 600);
    ASSERT_EQ(s.DNSMapping.size(), 1u);
    EXPECT_EQ(s.DNSMapping[0].Status, kAliStatusActive) << "the pass's status stays";
    EXPECT_EQ(s.DNSMapping[0].Value, "203.0.113.7");
}

TEST_F(AliDnsPass, TheFakeRefusesAReusedNonce) {
    const auto query = SignedQuery(
        CommonParams("DescribeDomainRecords", "testid", clock.Now(), "nonce-once"), "testsecret");
    core::HttpRequest r;
    r.url = Base() + "/?" + query;
    auto first = http.Do(r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto again = http.Do(r);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(again->body)["Code"], "SignatureNonceUsed");
}

TEST_F(AliDnsPass, ListOperations) {
    ASSERT_EQ(provider.AddAliDns(Entry("web", "www")).code, 0);
    auto dup = provider.AddAliDns(Entry("web", "www"));
    EXPECT_EQ(dup.code, 1);
    EXPECT_EQ(dup.message, "web 已经存在");
    EXPECT_EQ(state.RefreshCount(kAliyun), kForcePass);
    provider.Pass();
    SetRecords(json::array({
        {{"DomainName", "example.test"}, {"RR", "www"}, {"Type", "A"}, {"Value", "1.1.1.1"}},
        {{"DomainName", "example.test"}, {"RR", "www"}, {"Type", "A"}, {"Value", "2.2.2.2"}},
        {{"DomainName", "example.test"}, {"RR", "www"}, {"Type", "AAAA"}, {"Value", "::2"}},
    }));

    // Inactivate removes every record of that host and type.
    EXPECT_EQ(provider.InactivateAliDns("nobody").message, "nobody 不存在");
    ASSERT_EQ(provider.InactivateAliDns("web").code, 0);
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["Type"], "AAAA");
    auto live = Live("web");
    EXPECT_EQ(live.Status, kAliStatusInactive);
    EXPECT_FALSE(live.Switch);
    provider.Pass();
    EXPECT_EQ(Live("web").Status, kAliStatusUnmapped) << "not added again once inactive";

    // Update replaces the entry whole and switches it on.
    auto changed = Entry("web", "www2");
    changed.Flag = true;
    changed.Value = "192.0.2.5";
    ASSERT_EQ(provider.UpdateAliDns(changed).code, 0);
    EXPECT_EQ(Live("web").Status, "");
    EXPECT_EQ(provider.UpdateAliDns(Entry("ghost", "x")).message, "ghost 不存在");

    // The key: "***" keeps the stored secret and still forces a pass.
    state.RefreshCount(kAliyun) = 0;
    ASSERT_EQ(provider.UpdateAliKey("testid", "***", 600).code, 0);
    EXPECT_EQ(provider.Section().KeySecret, "testsecret");
    EXPECT_EQ(state.RefreshCount(kAliyun), kForcePass);
    ASSERT_EQ(provider.UpdateAliKey("other", "s2", 300).code, 0);
    const auto s = provider.Section();
    EXPECT_EQ(s.KeyID, "other");
    EXPECT_EQ(s.KeySecret, "s2");
    EXPECT_EQ(s.RefreshTime, 300);

    // Delete keeps the record at AliDNS.
    EXPECT_EQ(provider.DeleteAliDns("ghost").message, "ghost 不存在");
    ASSERT_EQ(provider.DeleteAliDns("web").code, 0);
    EXPECT_TRUE(provider.Section().DNSMapping.empty());
    EXPECT_EQ(Records().size(), 1u);

    // Every change above is saved: the database holds what memory holds.
    core::SettingsStore reread;
    ASSERT_TRUE(reread.Load(dir / "qvhub-config.db", test::FixedDefaults()));
    EXPECT_EQ(reread.Get(&TotalAllData::DNSConfig).AliyunDNS.KeyID, "other");
}

}  // namespace
}  // namespace qvhub::ddns

namespace qvhub::ddns {
namespace {

// Replies of the wrong shape are the list call's error; fields of other types are read as
// text where the API's own may be a number, else left empty.
TEST_F(AliDnsPass, WrongRepliesAreErrorsNotCrashes) {
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        std::size_t records;
    } cases[] = {
        {"total as text", R"({"TotalCount":"2","DomainRecords":{"Record":[{"RR":"a"}]}})", false,
         0},
        {"total huge", R"({"TotalCount":1e300,"DomainRecords":{"Record":[{"RR":"a"}]}})", false,
         0},
        {"total beyond 64 bits",
         R"({"TotalCount":18446744073709551615,"DomainRecords":{"Record":[]}})", false, 0},
        {"total missing", R"({"DomainRecords":{"Record":[{"RR":"a"}]}})", true, 1},
        {"total null", R"({"TotalCount":null,"DomainRecords":{"Record":[{"RR":"a"}]}})", true, 1},
        {"records not a list", R"({"TotalCount":1,"DomainRecords":{"Record":{}}})", true, 0},
        {"record fields of other types",
         R"({"TotalCount":1,"DomainRecords":{"Record":[{"RR":[],"RecordId":1e300,"Value":{}}]}})",
         true, 1},
        {"not an object", "[]", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json script = json::array({{{"body", c.reply}}});
        Control("POST", "/_control/replies", script.dump());
        AliDnsClient client(http, clock, Base(), "testid", "testsecret");
        auto got = client.DescribeDomainRecords("example.test");
        ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
        if (got) {
            EXPECT_EQ(got->size(), c.records);
        }
    }
}

}  // namespace
}  // namespace qvhub::ddns
