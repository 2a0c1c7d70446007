#include "tunnel/client_view.h"

#include <gtest/gtest.h>

#include <map>

namespace qvhub::tunnel {
namespace {

using Form = std::map<std::string, std::string>;

Form Good() {
    return {{"name", "web"}, {"targetIP", "127.0.0.1"}, {"mappingPort", "0"},
            {"targetPort", "8080"}, {"protocol", "tcp"}};
}

std::expected<MappingForm, MappingFormRefusal> Parse(const Form& f) {
    return ParseMappingForm([&](std::string_view k) {
        auto it = f.find(std::string(k));
        return it == f.end() ? std::string() : it->second;
    });
}

TEST(MappingForm, RefusalsInTheirOrder) {
    struct Case {
        const char* field;
        const char* value;
        const char* message;
        bool portError;
    };
    const Case cases[] = {
        {"name", "", "name is null", false},
        {"targetIP", "", "targetIP is null", false},
        {"mappingPort", "", "strMappingPort is null", false},
        {"targetPort", "", "strTargetPort is null", false},
        {"targetPort", "0", "invalid(0)", true},
        {"targetPort", "8x", "illegal symbol(8x)", true},
        {"mappingPort", "00", "invalid(00)", true},
        {"mappingPort", "0 ", "illegal symbol(0 )", true},
        {"mappingPort", "70000", "invalid(70000)", true},
        {"protocol", "", "protocol is null", false},
    };
    for (const auto& c : cases) {
        auto f = Good();
        f[c.field] = c.value;
        const auto r = Parse(f);
        ASSERT_FALSE(r.has_value()) << c.field << "=" << c.value;
        EXPECT_EQ(r.error().message, c.message) << c.field << "=" << c.value;
        EXPECT_EQ(r.error().portError, c.portError) << c.field << "=" << c.value;
    }
    // An empty name is reported before an empty target.
    auto f = Good();
    f["name"] = "";
    f["targetIP"] = "";
    EXPECT_EQ(Parse(f).error().message, "name is null");
}

TEST(MappingForm, PortZeroAndProtocolWords) {
    auto r = Parse(Good());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mappingPort, 0);  // the relay picks
    EXPECT_EQ(r->targetPort, 8080);
    EXPECT_EQ(r->protocol, 0);
    for (const auto& [word, protocol] : std::map<std::string, int>{{"udp", 1}, {"UDP", 0}, {"x", 0}}) {
        auto f = Good();
        f["protocol"] = word;
        f["mappingPort"] = "23456";
        r = Parse(f);
        ASSERT_TRUE(r.has_value()) << word;
        EXPECT_EQ(r->protocol, protocol) << word;
        EXPECT_EQ(r->mappingPort, 23456);
    }
}

TEST(ClientTunnelTexts, LimitsAtZeroAreUnlimited) {
    ClientView v;
    v.statusText = "连接服务端成功";
    v.connected = true;
    auto j = ClientTunnelTexts("qorvemb", v);
    EXPECT_EQ(j["Token"], "qorvemb");
    for (const char* key : {"UploadSpeed", "DownloadSpeed", "TotalSize", "ValidTime", "MappingNum",
                            "TotalConnectNum"})
        EXPECT_EQ(j[key], "不限") << key;
    EXPECT_EQ(j["ConnectNum"], "0");
    EXPECT_EQ(j["UsedSize"], "0");
    EXPECT_EQ(j["TunnelTips"], "连接服务端成功");
    EXPECT_EQ(j["TunnelSwitch"], true);
    v.policy = Policy{1048576, 2048, 1536, 1073741824, 4102416000, 10, 2, 100};
    j = ClientTunnelTexts("t", v);
    EXPECT_EQ(j["UploadSpeed"], "1.0MB/s");
    EXPECT_EQ(j["DownloadSpeed"], "2.0KB/s");
    EXPECT_EQ(j["UsedSize"], "1.5K");
    EXPECT_EQ(j["TotalSize"], "1.0G");
    EXPECT_EQ(j["ValidTime"].get<std::string>().size(), 10u);
    EXPECT_EQ(j["MappingNum"], "10");
    EXPECT_EQ(j["ConnectNum"], "2");
    EXPECT_EQ(j["TotalConnectNum"], "100");
}

TEST(SelectedRelayText, NameCutAtTwelveBytes) {
    RelayChoice r{true, "abcdefghijk", "10.0.0.1", 16800, "tok"};
    EXPECT_EQ(SelectedRelayText(r), "abcdefghijk(10.0.0.1:16800)");
    r.name = "abcdefghijkl";
    EXPECT_EQ(SelectedRelayText(r), "abcdefghijk(10.0.0.1:16800)");
    r.tunnelPort = 0;
    EXPECT_EQ(SelectedRelayText(r), "abcdefghijk(选择的服务端不支持该功能)");
    r.selected = false;
    EXPECT_EQ(SelectedRelayText(r), "");
}

}  // namespace
}  // namespace qvhub::tunnel
