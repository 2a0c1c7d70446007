#include "core/values.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace qvhub::core {
namespace {

TEST(GetRandomString, LengthAndAlphabet) {
    EXPECT_EQ(GetRandomString(0), "");
    EXPECT_EQ(GetRandomString(-3), "");
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto t = GetRandomString(64);
    ASSERT_EQ(t.size(), 64u);
    for (char c : t)
        EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    EXPECT_NE(GetRandomString(64), t);
}

TEST(GetRandomString, EveryCharacterTurnsUp) {
    // 62 * 200 draws: a missing or heavily favoured character shows a broken mapping.
    std::map<char, int> counts;
    for (char c : GetRandomString(62 * 200))
        ++counts[c];
    EXPECT_EQ(counts.size(), 62u);
    for (auto [c, n] : counts) {
        EXPECT_GT(n, 100) << c;
        EXPECT_LT(n, 320) << c;
    }
}

TEST(GetMac, NotTheLoopbackAddress) {
    auto mac = GetMac();
    ASSERT_TRUE(mac.has_value()) << mac.error().message;
    if (mac->empty()) GTEST_SKIP() << "no interface with a hardware address";
    EXPECT_NE(*mac, "00:00:00:00:00:00");
    EXPECT_EQ(mac->size(), 17u);
    for (size_t i = 2; i < mac->size(); i += 3)
        EXPECT_EQ((*mac)[i], ':');
    for (char c : *mac)
        EXPECT_TRUE(c == ':' || (std::isxdigit(c) && !std::isupper(c))) << *mac;
}

TEST(SqliteSupportSystem, AnswersOnThisHost) {
    auto r = SqliteSupportSystem();
    ASSERT_TRUE(r.has_value());
#if defined(__x86_64__)
    EXPECT_TRUE(*r);  // the build and test hosts are Debian on x86_64
#endif
}

TEST(IsHexColor, Cases) {
    for (auto s : {"#fff", "#A0b1C2", "#000000"})
        EXPECT_TRUE(IsHexColor(s)) << s;
    for (auto s : {"fff", "#ffff", "#fffffff", "#ggg", " #fff", "#fff ", "", "red", "#12345678"})
        EXPECT_FALSE(IsHexColor(s)) << s;
}

TEST(ConvertDateToSeconds, Cases) {
    EXPECT_EQ(ConvertDateToSeconds("1970-01-01").value(), 0);
    EXPECT_EQ(ConvertDateToSeconds("2024-02-29").value(), 1709164800);
    EXPECT_EQ(ConvertDateToSeconds("2100-01-01").value(), 4102444800);
    for (auto s : {"2023-02-29", "2024-2-29", "2024-02-29 ", "", "2024-13-01", "2024-00-10",
                   "2024-04-31", "2024-04-00", "24-04-01", "2024/04/01", "x024-04-01"}) {
        auto r = ConvertDateToSeconds(s);
        EXPECT_FALSE(r.has_value()) << s;
        if (!r) {
            EXPECT_NE(r.error().message.find("parsing time"), std::string::npos);
        }
    }
}

TEST(BeijingTime, FixedUtcPlusEight) {
    using namespace std::chrono;
    EXPECT_EQ(FormatBeijingTime(system_clock::time_point{}), "1970-01-01 08:00:00");
    // 2024-02-29 16:30:05 UTC is the next morning in UTC+8.
    auto t = sys_days{2024y / 2 / 29} + 16h + 30min + 5s + 900ms;
    EXPECT_EQ(FormatBeijingTime(t), "2024-03-01 00:30:05");
    EXPECT_EQ(GetBeijingTime().size(), 19u);
}

TEST(FormatDuration, Cases) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "0秒"},
        {59, "59秒"},
        {61, "1分钟1秒"},
        {3600, "1小时0分钟0秒"},
        {3601, "1小时0分钟1秒"},
        {86400, "1天0小时0分钟0秒"},
        {90061, "1天1小时1分钟1秒"},
        {-5, "-5秒"},
    };
    for (const auto& [s, text] : cases)
        EXPECT_EQ(FormatDuration(s), text) << s;
}

TEST(FormatFileSize, Cases) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0.00B"},
        {512, "512.00B"},
        {1023, "1023.00B"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1ULL << 20, "1.00MB"},
        {1ULL << 30, "1.00GB"},
        {1ULL << 40, "1.00TB"},
        {(1ULL << 50) - 1, "1024.00TB"},
        {1ULL << 50, "1.00EB"},
        {1ULL << 60, "1024.00EB"},
        {UINT64_MAX, "16384.00EB"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(FormatFileSize(n), text) << n;
}

}  // namespace
}  // namespace qvhub::core
