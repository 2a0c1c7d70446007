#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "p2p/rendezvous_wire.h"
#include "p2p/slots.h"

namespace qvhub::p2p {
namespace {

TEST(RendezvousWire, RegistrationsAreObjectsOfTexts) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"token":"t","ipv6":"[::1]:12000","natType":"","brFlag":"on","ip":"1.2.3.4"})", true},
        {R"({})", true},
        {R"({"token":1})", false},
        {R"({"token":{"a":"b"}})", false},
        {R"(["token"])", false},
        {R"({"token":"t")", false},  // a registration in two parts is not read as one
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseTextObject(c.text).has_value(), c.ok) << c.text;
    const auto r = RegistrationOf(*ParseTextObject(R"({"token":"t","brFlag":"on"})"));
    EXPECT_EQ(r.token, "t");
    EXPECT_EQ(r.brFlag, "on");
    EXPECT_EQ(r.ipv6, "");  // a missing key reads as an empty text
}

TEST(RendezvousWire, AnswerKeysInOrderAndAddressRule) {
    EXPECT_EQ(EncodeAnswer({"1.2.3.4:5", "on", "off", ""}),
              R"({"address":"1.2.3.4:5","brFlag":"on","brServer":"off","natType":""})");
    // Both with IPv6: the second waits ("[["), the first dials.
    auto a = ChooseAddresses("1.1.1.1:1", "[fd00::1]:12000", "2.2.2.2:2", "[fd00::2]:12001");
    EXPECT_EQ(a.forFirst, "[fd00::2]:12001");
    EXPECT_EQ(a.forSecond, "[[fd00::1]:12000");
    EXPECT_TRUE(a.ipv6);
    // Only one with IPv6: connection addresses both ways.
    a = ChooseAddresses("1.1.1.1:1", "[fd00::1]:12000", "2.2.2.2:2", "");
    EXPECT_EQ(a.forFirst, "2.2.2.2:2");
    EXPECT_EQ(a.forSecond, "1.1.1.1:1");
}

TEST(RendezvousWire, RegistrationHasExactlyItsKeys) {
    auto j = nlohmann::json::parse(EncodeRegistration("tok", "10.0.0.2", true, ""));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"brFlag", "ip", "natType", "token"}));
    EXPECT_EQ(j["brFlag"], "on");
    j = nlohmann::json::parse(EncodeRegistration("tok", "10.0.0.2", false, "[fd00::2]:12000"));
    EXPECT_EQ(j["ipv6"], "[fd00::2]:12000");
    EXPECT_EQ(j["brFlag"], "off");
}

TEST(RendezvousWire, FirstObjectEndLeavesTheFramesBehind) {
    const std::string answer = R"( {"address":"a}{\"","brFlag":"on","x":"[{"})";
    const std::string stream = answer + std::string("\0\0\0\x05\x0c" "abcd", 9);
    for (std::size_t n = 0; n < stream.size(); ++n) {
        auto end = FirstObjectEnd(std::string_view(stream).substr(0, n));
        ASSERT_TRUE(end.has_value()) << n;
        if (n < answer.size())
            EXPECT_FALSE(end->has_value()) << n;
        else
            EXPECT_EQ(**end, answer.size()) << n;
    }
    EXPECT_FALSE(FirstObjectEnd("x{}").has_value());
}

TEST(RendezvousWire, TokensAreMaskedInLogLines) {
    EXPECT_EQ(MaskedObject({{"brFlag", "on"}, {"token", "secret"}}), "map[brFlag:on token:******]");
}

TEST(SlotAddress, GetIpPortFromAddr) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"1.2.3.4:5", true, "1.2.3.4", 5},
        {"h:0", true, "h", 0},
        {"h:65535", true, "h", 65535},
        {"h:65536", false, "", 0},
        {"h", false, "", 0},
        {"h:", false, "", 0},
        {"h:x1", false, "", 0},
        {"[fd00::1]:5", false, "", 0},  // cut at the first colon
    };
    for (const auto& c : cases) {
        const auto r = GetIpPortFromAddr(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        }
    }
}

}  // namespace
}  // namespace qvhub::p2p
