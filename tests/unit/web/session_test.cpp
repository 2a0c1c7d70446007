#include "web/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"

namespace qvhub::web {
namespace {

constexpr char kKey[] = "k1-0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1'800'000'000;

// A cookie as an attacker would build it: any payload, signed with the real key or not.
std::string Payload(std::string_view json) {
    return core::Base64UrlEncode(json);
}
std::string Mac(std::string_view payload) {
    return core::Base64UrlEncode(core::HmacSha256(kKey, "mySession|" + std::string(payload)));
}
std::string Signed(std::string_view json) {
    const auto p = Payload(json);
    return p + "." + Mac(p);
}

TEST(Sessions, EveryMalformedCookieShapeReadsAsNoSession) {
    SessionStore store("mySession", kKey);
    const auto admin = Payload(R"({"t":1800000000,"v":{"userAbc":"admin"}})");
    const auto other = Payload(R"({"t":1800000000,"v":{"userAbc":"bob"}})");
    const auto good = admin + "." + Mac(admin);
    ASSERT_TRUE(store.Decode(good, kNow));  // the fixture itself is a valid cookie

    const auto mac = Mac(admin);
    const struct {
        const char* what;
        std::string cookie;
    } cases[] = {
        {"empty", ""},
        {"no dot", admin + mac},
        {"only a dot", "."},
        {"empty payload", "." + Mac("")},
        {"empty signature", admin + "."},
        {"signature cut by one", admin + "." + mac.substr(0, mac.size() - 1)},
        {"signature cut to one character", admin + "." + mac.substr(0, 1)},
        {"signature one character long too", admin + "." + mac + "A"},
        {"signature doubled", admin + "." + mac + mac},
        {"signature of another payload", admin + "." + Mac(other)},
        {"second dot", admin + "." + mac + "." + mac},
        {"payload not base64", "%%%." + Mac("%%%")},
        {"payload not JSON", Signed("not json")},
        {"payload a JSON array", Signed("[1,2]")},
        {"no time", Signed(R"({"v":{"userAbc":"admin"}})")},
        {"time as text", Signed(R"({"t":"1800000000","v":{"userAbc":"admin"}})")},
        {"time fractional", Signed(R"({"t":1800000000.5,"v":{"userAbc":"admin"}})")},
        {"values not an object", Signed(R"({"t":1800000000,"v":["admin"]})")},
        {"expired", Signed(R"({"t":1799978399,"v":{"userAbc":"admin"}})")},
        {"from the future", Signed(R"({"t":1800000301,"v":{"userAbc":"admin"}})")},
        {"time at the lowest integer", Signed(R"({"t":-9223372036854775808,"v":{"userAbc":"admin"}})")},
        {"time at the highest integer", Signed(R"({"t":9223372036854775807,"v":{"userAbc":"admin"}})")},
        {"larger than a cookie may be", Signed(R"({"t":1800000000,"v":{"userAbc":"admin","x":")" +
                                               std::string(5000, 'x') + "\"}}")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(store.Decode(c.cookie, kNow)) << c.what;
}

TEST(Sessions, ValuesThatAreNotTextAreDropped) {
    SessionStore store("mySession", kKey);
    auto v = store.Decode(Signed(R"({"t":1800000000,"v":{"userAbc":1,"share1":"pw"}})"), kNow);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (SessionValues{{"share1", "pw"}}));
}

}  // namespace
}  // namespace qvhub::web
