#include "tunnel/template_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace qvhub::tunnel {
namespace {

using Form = std::map<std::string, std::string, std::less<>>;

Form GoodForm() {
    return {{"remark", "r"},          {"token", "t1"},           {"uploadSpeed", "1M"},
            {"downloadSpeed", "512K"}, {"mappingNum", "10"},     {"totalConnectNum", "2"},
            {"validTime", "2099-12-31"}, {"totalSize", "1000G"}, {"portScope", "10000-60000"}};
}

Result<TemplateValues> Parse(const Form& f) {
    return ParseTemplateForm([&](std::string_view k) {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    });
}

// The service's local zone for one test.
struct Zone {
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (saved.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved.c_str(), 1);
        tzset();
    }
    std::string saved;
};

TEST(TunnelTemplateForm, RefusalsInTheFormsOrder) {
    struct Case {
        const char* field;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"token", "", "token is null"},
        {"uploadSpeed", "", "uploadSpeed is null"},
        {"uploadSpeed", "1025K", "uploadSpeed is error:0~1024"},
        {"uploadSpeed", "-1", "uploadSpeed is error:negative value"},
        {"uploadSpeed", "4294967296", "uploadSpeed is error:above 4294967295"},
        {"uploadSpeed", "4G", "uploadSpeed is error:above 4294967295"},
        {"downloadSpeed", "", "downloadSpeed is null"},
        {"mappingNum", "", "mappingNum is null"},
        {"mappingNum", "65536", "mappingNum is error"},
        {"mappingNum", "+1", "mappingNum is error"},
        {"totalConnectNum", "", "totalConnectNum is error"},
        {"validTime", "2024-1-1", "strValidTime is error"},
        {"validTime", "1969-12-31", "strValidTime is error"},
        {"totalSize", "-5", "totalSize is error:negative value"},
        {"portScope", "5000-1000", "portScope错误(请使用,和-分割)"},
        {"portScope", "", "portScope错误(请使用,和-分割)"},
    };
    for (const auto& c : cases) {
        auto f = GoodForm();
        f[c.field] = c.value;
        auto v = Parse(f);
        ASSERT_FALSE(v) << c.field << "=" << c.value;
        EXPECT_EQ(v.error().message, c.error) << c.field << "=" << c.value;
    }
    auto f = GoodForm();
    f["token"] = "";
    f["uploadSpeed"] = "";
    EXPECT_EQ(Parse(f).error().message, "token is null");
}

TEST(TunnelTemplateForm, Values) {
    Zone utc8("CST-8");
    auto f = GoodForm();
    f["uploadSpeed"] = "1024K";
    f["downloadSpeed"] = "1536";
    f["validTime"] = "0";
    f["portScope"] = "100-70000";
    auto v = Parse(f);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->uploadSpeed, 1048576u);
    EXPECT_EQ(v->downloadSpeed, 1536u);
    EXPECT_EQ(v->validTime, 4102416000);  // 2100-01-01 at the local midnight
    EXPECT_EQ(v->totalSize, 1000ull << 30);
    f["uploadSpeed"] = "1.5M";
    EXPECT_FALSE(Parse(f));
}

TEST(TunnelTemplateForm, ScalingReadsBackUnchanged) {
    EXPECT_EQ(ScaleSpeed(1048576), (Scaled{1, "M"}));
    EXPECT_EQ(ScaleSpeed(1536), (Scaled{1536, ""}));
    EXPECT_EQ(ScaleSpeed(0), (Scaled{0, ""}));
    EXPECT_EQ(ScaleSpeed(3ull << 30), (Scaled{3, "G"}));
    EXPECT_EQ(ScaleVolume(1ull << 50), (Scaled{1, "E"}));
    EXPECT_EQ(ScaleVolume(1073741824000ull), (Scaled{1000, "G"}));
    EXPECT_EQ(ScaleVolume(2000ull << 20), (Scaled{2000ull << 20, ""}));  // over 1024 of each unit
    // Whatever the listing shows, the form reads back as the same bytes.
    for (std::uint64_t v : {1ull, 1023ull, 1024ull, 1536ull, 2000ull << 20, 1025ull << 10,
                            (1ull << 50) + 1024, 5ull << 40}) {
        const auto s = ScaleVolume(v);
        auto f = GoodForm();
        f["totalSize"] = std::to_string(s.value) + s.unit;
        auto back = Parse(f);
        ASSERT_TRUE(back) << v;
        EXPECT_EQ(back->totalSize, v);
    }
}

TEST(TunnelTemplateForm, DatesAreLocalMidnight) {
    Zone utc8("CST-8");
    EXPECT_EQ(LocalDate(4102416000), "2100-01-01");
    auto t = LocalMidnight("2100-01-01");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, 4102416000);
    EXPECT_EQ(LocalDate(*LocalMidnight("2024-02-29")), "2024-02-29");
    EXPECT_FALSE(LocalMidnight("2024-02-30"));
}

}  // namespace
}  // namespace qvhub::tunnel
