#include "ddns/alidns_rpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qvhub::ddns {
namespace {

TEST(AliDnsRpc, SignatureKnownAnswer) {
    QueryParams p = {
        {"Timestamp", "2016-02-23T12:46:24Z"},
        {"Format", "XML"},
        {"AccessKeyId", "testid"},
        {"Action", "DescribeRegions"},
        {"SignatureMethod", "HMAC-SHA1"},
        {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
        {"Version", "2014-05-26"},
        {"SignatureVersion", "1.0"},
    };
    EXPECT_EQ(StringToSign(p),
              "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26"
              "SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-"
              "4e0ad82fd6cf%26SignatureVersion%3D1.0%26Timestamp%3D2016-02-23T12%253A46%253A24Z"
              "%26Version%3D2014-05-26");
    const auto q = SignedQuery(p, "testsecret");
    EXPECT_NE(q.find("&Signature=OLeaidS1JvxuMvnyHOwuJ%2BuX5qY%3D&"), std::string::npos) << q;
}

TEST(AliDnsRpc, PercentEncodingAndCommonParams) {
    EXPECT_EQ(PercentEncode("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(PercentEncode(" *+/=&%"), "%20%2A%2B%2F%3D%26%25");
    EXPECT_EQ(PercentEncode("中"), "%E4%B8%AD");

    // The time stamp is UTC also where the machine's zone is not.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    const auto p =
        CommonParams("AddDomainRecord", "id",
                     platform::Clock::WallTime(std::chrono::seconds(1456231584)), "nonce-1");
    auto value = [&](std::string_view name) {
        for (const auto& [k, v] : p)
            if (k == name) return v;
        return std::string("?");
    };
    if (zone)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(value("Timestamp"), "2016-02-23T12:46:24Z");
    EXPECT_EQ(value("Version"), "2015-01-09");
    EXPECT_EQ(value("RegionId"), "cn-hangzhou");
    EXPECT_EQ(value("SignatureNonce"), "nonce-1");
    EXPECT_EQ(value("Action"), "AddDomainRecord");
}

TEST(AliDnsRpc, ErrorCodeOfServerErrors) {
    EXPECT_EQ(AliErrorCode(Error{"SDK.ServerError\nErrorCode: Forbidden.RAM\nRecommend: x"}),
              "Forbidden.RAM");
    EXPECT_EQ(AliErrorCode(Error{"GET https://x/: Couldn't connect to server"}), "");
    EXPECT_EQ(AliErrorCode(Error{"ErrorCode: lookalike"}), "");
}

}  // namespace
}  // namespace qvhub::ddns
