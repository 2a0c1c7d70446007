#include "core/address_lookup.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/dns_message.h"
#include "core/service_config.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

TEST(AddressText, FamiliesAndPorts) {
    struct Case {
        const char* text;
        bool v4, v6;
    } cases[] = {
        {"192.168.1.1", true, false},   {"192.168.1.1\n", false, false},
        {" 10.0.0.1", false, false},    {"010.0.0.1", false, false},
        {"0.0.0.0", true, false},       {"255.255.255.256", false, false},
        {"1.2.3", false, false},        {"1.2.3.4.5", false, false},
        {"1..3.4", false, false},       {"", false, false},
        {"::1", false, true},           {"fe80::1", false, true},
        {"fe80::1%eth0", false, false}, {"::ffff:1.2.3.4", false, false},
        {"2001:db8::1", false, true},   {"2001:db8::1\n", false, false},
        {"1.2.3.4", true, false},       {"hello", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
        EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
        EXPECT_EQ(IsIP(c.text), c.v4 || c.v6) << c.text;
    }

    EXPECT_FALSE(IsIPv6(std::string_view("::1\0junk", 8)));

    EXPECT_EQ(ExtractPort("[::1]:8080").value(), "8080");
    EXPECT_EQ(ExtractPort("example.org:443").value(), "443");
    EXPECT_EQ(ExtractPort("::1").value(), "1");
    for (const char* bad : {"host:", "host:80x", "host", ""})
        EXPECT_EQ(ExtractPort(bad).error().message,
                  std::string("no port found in address: ") + bad);
}

std::vector<std::uint8_t> ValidReply(std::uint16_t id) {
    auto q = BuildAQuery(id, "a.test").value();
    q[2] = 0x81;  // a reply
    q[7] = 2;     // two answers
    for (std::uint8_t last : {1, 2}) {
        const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last};
        q.insert(q.end(), std::begin(rr), std::end(rr));
    }
    return q;
}

TEST(DnsMessage, QueryAndReply) {
    auto q = BuildAQuery(0x1234, "www.example.org.").value();
    const std::vector<std::uint8_t> want = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,   0,
                                            0,    3,    'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p',
                                            'l',  'e',  3,   'o', 'r', 'g', 0,   0,   1,   0,   1};
    EXPECT_EQ(q, want);
    EXPECT_EQ(BuildAQuery(0x1234, "www.example.org").value(), want);
    for (const char* bad : {"", ".", "a..b", ".a"})
        EXPECT_FALSE(BuildAQuery(1, bad).has_value()) << bad;
    EXPECT_FALSE(BuildAQuery(1, std::string(64, 'a')).has_value());
    EXPECT_FALSE(BuildAQuery(1, std::string(200, 'a') + "." + std::string(60, 'b')).has_value());

    auto reply = ValidReply(7);
    auto parsed = ParseAReply(reply, 7).value();
    EXPECT_TRUE(parsed.matches);
    EXPECT_EQ(parsed.addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_FALSE(ParseAReply(reply, 8).value().matches);
    auto query = BuildAQuery(7, "a.test").value();
    EXPECT_FALSE(ParseAReply(query, 7).value().matches) << "a query is not a reply";
}

TEST(DnsMessage, HostileRepliesNeverReadPastTheirEnd) {
    const auto reply = ValidReply(9);
    // Every cut of a valid reply is either not ours or malformed, never a wrong answer.
    for (std::size_t n = 0; n < reply.size(); ++n) {
        std::vector<std::uint8_t> cut(reply.begin(), reply.begin() + static_cast<long>(n));
        auto r = ParseAReply(cut, 9);
        EXPECT_TRUE(!r || !r->matches) << "cut at " << n;
    }
    // Counts far beyond the packet, an answer claiming more data than there is, a bad A
    // length, and reserved label bits.
    auto many = reply;
    many[7] = 0xff;
    EXPECT_FALSE(ParseAReply(many, 9).has_value());
    auto longData = reply;
    longData[longData.size() - 5] = 0xff;
    EXPECT_FALSE(ParseAReply(longData, 9).has_value());
    auto badLen = reply;
    badLen[badLen.size() - 5] = 3;
    EXPECT_FALSE(ParseAReply(badLen, 9).has_value());
    auto reserved = reply;
    reserved[12] = 0x41;
    EXPECT_FALSE(ParseAReply(reserved, 9).has_value());
}

// Points the deployment settings at the fakes for one test and puts them back after.
class WithEndpoints {
  public:
    WithEndpoints(std::initializer_list<std::pair<std::string, nlohmann::ordered_json>> endpoints)
        : saved_(*GetServiceConfig()) {
        ServiceConfig c = saved_;
        for (const auto& [k, v] : endpoints)
            c.endpoints[k] = v;
        SetServiceConfig(std::move(c));
    }
    ~WithEndpoints() { SetServiceConfig(saved_); }
    WithEndpoints(const WithEndpoints&) = delete;
    WithEndpoints& operator=(const WithEndpoints&) = delete;

  private:
    ServiceConfig saved_;
};

class DnsLookup : public testing::Test {
  protected:
    static void SetUpTestSuite() { fake = std::make_unique<test::FakeService>("dns_responder.py"); }
    static void TearDownTestSuite() { fake.reset(); }
    void SetUp() override { ASSERT_NE(fake->port(), 0); }
    static std::string Resolver() { return "127.0.0.1:" + std::to_string(fake->port()); }

    static std::unique_ptr<test::FakeService> fake;
};
std::unique_ptr<test::FakeService> DnsLookup::fake;

TEST_F(DnsLookup, AnswersTheFirstARecord) {
    WithEndpoints e{{"dnsResolver", Resolver()}};
    EXPECT_EQ(ResolveWithCustomDNS("two.test", Resolver()).value(),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(GetDnsIP("two.test").value(), "192.0.2.1");
    EXPECT_EQ(GetDnsIP("stale.test").value(), "192.0.2.3") << "a reply with another id is ignored";
    EXPECT_EQ(GetDnsIP("loop.test").value(), "192.0.2.4");
    EXPECT_EQ(GetDnsIP("none.test").error().message, "ip is nil");
    EXPECT_EQ(GetDnsIP("aaaa.test").error().message, "ip is nil");
    EXPECT_FALSE(GetDnsIP("short.test").has_value());
    EXPECT_FALSE(GetDnsIP("badlen.test").has_value());
    auto silent = GetDnsIP("silent.test");
    ASSERT_FALSE(silent.has_value());
    EXPECT_NE(silent.error().message.find("i/o timeout"), std::string::npos);
}

TEST_F(DnsLookup, AddressesNeedNoQuery) {
    WithEndpoints e{{"dnsResolver", "not a resolver"}};
    EXPECT_EQ(GetDnsIP("10.1.2.3").value(), "10.1.2.3");
    EXPECT_EQ(GetDnsIP("2001:db8::1").value(), "2001:db8::1");
    EXPECT_FALSE(GetDnsIP("one.test").has_value());
    EXPECT_FALSE(ResolveWithCustomDNS("one.test", "[::1").has_value());
    EXPECT_EQ(ResolveWithCustomDNS("one.test", Resolver()).value(),
              std::vector<std::string>{"192.0.2.9"});
}

class EchoLookup : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<test::TempDir>();
        fake = std::make_unique<test::FakeService>("echo_https.py",
                                                   std::vector<std::string>{dir->path()});
    }
    static void TearDownTestSuite() {
        fake.reset();
        dir.reset();
    }
    void SetUp() override { ASSERT_NE(fake->port(), 0); }
    static std::string Url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(fake->port()) + path;
    }
    static std::string CaFile() { return (*dir / "ca.pem").string(); }

    static std::unique_ptr<test::TempDir> dir;
    static std::unique_ptr<test::FakeService> fake;
};
std::unique_ptr<test::TempDir> EchoLookup::dir;
std::unique_ptr<test::FakeService> EchoLookup::fake;

TEST(EchoDefaults, ListsFollowTheirShape) {
    test::TempDir dir;
    const auto c = LoadServiceConfig(dir / "service.json").value();
    const auto v4 = c.EndpointList("echoIPv4");
    const auto v6 = c.EndpointList("echoIPv6");
    ASSERT_EQ(v4.size(), 7u);
    ASSERT_EQ(v6.size(), 8u);
    // The IPv6 list ends with the five services that end the IPv4 list.
    EXPECT_TRUE(std::equal(v4.begin() + 2, v4.end(), v6.begin() + 3));
    EXPECT_TRUE(IsIPv4(c.Endpoint("dnsResolver").substr(0, c.Endpoint("dnsResolver").find(':'))));
    EXPECT_EQ(c.Endpoint("caFile"), "");
}

constexpr const char* kRefused = "https://127.0.0.1:1/";

TEST_F(EchoLookup, OneServiceCountsOnlyABareAddress) {
    WithEndpoints e{{"caFile", CaFile()}};
    struct Case {
        const char* path;
        const char* v4;
        const char* v6;
    } cases[] = {
        {"/v4", "203.0.113.7", "::1"},       {"/v4err", "203.0.113.7", "::1"},
        {"/redirect", "203.0.113.7", "::1"}, {"/v4nl", "127.0.0.1", "::1"},
        {"/v6", "127.0.0.1", "2001:db8::7"}, {"/junk", "127.0.0.1", "::1"},
        {"/big", "127.0.0.1", "::1"},        {"/missing", "127.0.0.1", "::1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetIpv4ByCurl(Url(c.path)), c.v4) << c.path;
        EXPECT_EQ(GetIpv6ByCurl(Url(c.path)), c.v6) << c.path;
    }
    EXPECT_EQ(GetIpv4ByCurl(kRefused), "127.0.0.1");
}

TEST_F(EchoLookup, CertificatesAreVerified) {
    {
        WithEndpoints e{{"caFile", ""}};
        EXPECT_EQ(GetIpv4ByCurl(Url("/v4")), "127.0.0.1");
    }
    WithEndpoints e{{"caFile", (*dir / "missing.pem").string()}};
    EXPECT_EQ(GetIpv4ByCurl(Url("/v4")), "127.0.0.1");
}

TEST_F(EchoLookup, ListsAreTriedUntilOneAnswers) {
    WithEndpoints e{{"caFile", CaFile()},
                    {"echoIPv4", {kRefused, Url("/v4nl"), Url("/junk"), Url("/v4")}},
                    {"echoIPv6", {Url("/v4"), kRefused, Url("/v6")}}};
    EXPECT_EQ(GetExternalIP(), "203.0.113.7");
    EXPECT_EQ(GetExternalIPV6(), "2001:db8::7");
    // A service that never answers does not keep the next one from being asked.
    const std::string stalled[] = {Url("/stall"), Url("/v4")};
    EXPECT_EQ(AskEchoServices(stalled, false, CaFile()), "203.0.113.7");
}

TEST_F(EchoLookup, NoReachableServiceGivesTheFailureValues) {
    WithEndpoints e{{"caFile", CaFile()},
                    {"echoIPv4", {kRefused, Url("/junk"), Url("/v6")}},
                    {"echoIPv6", {kRefused, Url("/v4")}}};
    EXPECT_EQ(GetExternalIP(), kNoPublicIPv4);
    EXPECT_EQ(GetExternalIPV6(), kNoPublicIPv6);
    EXPECT_EQ(AskEchoServices({}, false, ""), kNoPublicIPv4);
}

TEST(StartAddresses, LookUpsRunTogether) {
    test::TempDir dir;
    test::FakeService dns("dns_responder.py");
    test::FakeService echo("echo_https.py", {dir.path()});
    ASSERT_NE(dns.port(), 0);
    ASSERT_NE(echo.port(), 0);
    const auto url = "https://127.0.0.1:" + std::to_string(echo.port()) + "/v4";
    WithEndpoints e{{"caFile", (dir / "ca.pem").string()},
                    {"echoIPv4", {kRefused, url}},
                    {"dnsResolver", "127.0.0.1:" + std::to_string(dns.port())}};
    const std::string hosts[] = {"one.test", "none.test", "10.0.0.1"};
    auto got = LookUpStartAddresses(hosts);
    EXPECT_EQ(got.externalIP, "203.0.113.7");
    ASSERT_EQ(got.hosts.size(), 3u);
    EXPECT_EQ(got.hosts[0].value(), "192.0.2.9");
    EXPECT_EQ(got.hosts[1].error().message, "ip is nil");
    EXPECT_EQ(got.hosts[2].value(), "10.0.0.1");
}

}  // namespace
}  // namespace qvhub::core
