#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings_json.h"
#include "core/settings_record.h"

namespace qvhub::core {
namespace {

TEST(JsonText, DeepTextsAreRefusedBeforeTheyAreParsed) {
    const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    struct Case {
        std::string text;
        bool parsed;
    };
    const Case cases[] = {
        {nested(kJsonDepthLimit), true},
        {nested(kJsonDepthLimit + 1), false},
        {nested(1000000), false},  // copied or dumped, this would exhaust the stack
        {std::string(300, '{'), false},
        {R"(["[[[[[[", "{{{{"])", true},  // brackets in strings do not count
        {[] {
             std::string wide = "[0";
             for (int i = 0; i < 100000; ++i)
                 wide += ",0";
             return wide + "]";
         }(),
         true},
        {"[1e309]", false},  // a number no double holds
        {"{x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(!ParseJson(c.text).is_discarded(), c.parsed);
        EXPECT_EQ(!ParseJson<nlohmann::ordered_json>(c.text).is_discarded(), c.parsed);
    }
}

TEST(JsonText, NumbersNoDoubleHoldsBecomeNull) {
    struct Case {
        std::string in, out;
        int replaced;
    };
    const Case cases[] = {
        {R"({"port2": 1e309, "port": 8900})", R"({"port2": null, "port": 8900})", 1},
        {"[-1e400,1.5e308,2E+999]", "[null,1.5e308,null]", 2},
        {R"(["1e309", "a\"1e309"])", R"(["1e309", "a\"1e309"])", 0},
        {"[123456789012345678901234567890]", "[123456789012345678901234567890]", 0},
    };
    for (const auto& c : cases) {
        int n = -1;
        EXPECT_EQ(NullOverflowingNumbers(c.in, &n), c.out);
        EXPECT_EQ(n, c.replaced) << c.in;
    }
}

TEST(JsonText, SettingsTextWithANumberNoTypeHoldsKeepsTheDefaultAndSaysSo) {
    TotalAllData data;
    data.DavData.Port2 = 8910;
    data.DavData.Port = 1;
    DecodeReport report;
    std::string syntax;
    ASSERT_TRUE(DecodeText(R"({"dav": {"port2": 1e309, "port": 8901}})", data, report, &syntax))
        << syntax;
    EXPECT_EQ(data.DavData.Port2, 8910);
    EXPECT_EQ(data.DavData.Port, 8901);
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.problems().front().find("too large"), std::string::npos);
}

}  // namespace
}  // namespace qvhub::core
