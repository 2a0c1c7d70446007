#include "ddns/pubyun.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_control.h"
#include "support/fake_service.h"

namespace qvhub::ddns {
namespace {

using nlohmann::json;

TEST(PubyunReply, Words) {
    const struct {
        std::string_view body;
        int code;
        std::string_view message;
    } cases[] = {
        {"good 1.2.3.4", 0, "更新成功(good 1.2.3.4)"},
        {"nochg 1.2.3.4\n", 0, "更新成功(nochg 1.2.3.4)"},
        {"abuse", 1, "该域名被系统禁止"},
        {"dnserr", 1, "DNS 服务器更新失败"},
        {"nohost", 1, "域名不存在"},
        {"!yours", 1, "该域名存在，但不是该用户所有"},
        {"badsys", 1, "该域名不是动态域名"},
        {"!active", 1, "该域名被系统关闭"},
        {" badauth\r\n", 1, "身份认证出错，请检查用户名和密码"},
        {"notfqdn", 1, "没有提供域名参数"},
        {"!donator", 1, "必须是收费用户，才能使用 offline 离线功能"},
        {"badagent", 1, "客户端名称被系统封杀"},
        {"interror", 1, "服务器内部严重错误"},
        {"", 1, "未知响应:"},
        {"  \n", 1, "未知响应:"},
        {"Good 1.2.3.4", 1, "未知响应:Good 1.2.3.4"},
        {"911", 1, "未知响应:911"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto a = PubyunReply(c.body);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.message, c.message);
    }
}

TEST(PubyunReply, QueryEscape) {
    EXPECT_EQ(QueryEscape("a b&c=d~é"), "a+b%26c%3Dd~%C3%A9");
}

class PubyunCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake = new test::FakeService("pubyun.py"); }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }
    static std::string Base() { return test::FakeBase(*fake); }
    json Control(const std::string& method, const std::string& path, std::string body = {}) {
        return test::FakeControl(http, *fake, method, path, std::move(body));
    }

    static test::FakeService* fake;
    core::HttpClient http;
};
test::FakeService* PubyunCalls::fake = nullptr;

TEST_F(PubyunCalls, UpdateRequest) {
    Control("POST", "/_control/answer", "");
    auto a = PubyunUpdate(http, Base(), "pyuser", "py-pass", "a&b= c.example.com", "1.2.3.4");
    EXPECT_EQ(a.message, "更新成功(good 1.2.3.4)");
    const auto call = Control("GET", "/_control/state")["calls"][0];
    EXPECT_EQ(call[1], json({{"wildcard", "OFF"},
                             {"mx", "NOCHG"},
                             {"backmx", "NO"},
                             {"offline", "NO"},
                             {"hostname", "a&b= c.example.com"},
                             {"myip", "1.2.3.4"}}));
    EXPECT_NE(call[0].get<std::string>().find("hostname=a%26b%3D+c.example.com"),
              std::string::npos);

    a = PubyunUpdate(http, Base(), "pyuser", "wrong", "h.example.com", "1.2.3.4");
    EXPECT_EQ(a.message, "身份认证出错，请检查用户名和密码");
    Control("POST", "/_control/answer", "nochg 1.2.3.4\n");
    EXPECT_EQ(PubyunUpdate(http, Base(), "pyuser", "py-pass", "h", "1.2.3.4").message,
              "更新成功(nochg 1.2.3.4)");
    EXPECT_EQ(PubyunUpdate(http, "http://127.0.0.1:1", "pyuser", "py-pass", "h", "1").code, 1);
}

}  // namespace
}  // namespace qvhub::ddns
