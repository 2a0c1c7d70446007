#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "web/assets.h"
#include "web/templates.h"

namespace qvhub::web {
namespace {

using nlohmann::ordered_json;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Every value reaches a page HTML-escaped, and no value is placed inside a script: the
// scripts read them from escaped attributes or from the page-data island, the one
// unescaped value (PageDataIsland escapes it for its place).
TEST(PageTemplates, NoUnescapedValueAndNoValueInsideAScript) {
    const std::regex script(R"(<script[^>]*>([\s\S]*?)</script>)");
    const std::string island =
        R"(<script type="application/json" id="page-data">{{{pageData}}}</script>)";
    std::size_t views = 0;
    for (const auto& f : asset::StoredFiles()) {
        if (!f.name.starts_with("static/views/")) continue;
        ++views;
        auto text = asset::Asset(f.name);
        ASSERT_TRUE(text) << f.name;
        if (auto at = text->find(island); at != std::string::npos) text->erase(at, island.size());
        EXPECT_EQ(text->find("{{{"), std::string::npos) << f.name;
        EXPECT_EQ(text->find("{{&"), std::string::npos) << f.name;
        for (std::sregex_iterator it(text->begin(), text->end(), script), end; it != end; ++it)
            EXPECT_EQ((*it)[1].str().find("{{"), std::string::npos) << f.name;
    }
    EXPECT_GT(views, 10u);
}

// The pages with every user-controlled value set to markup: the markup never appears as
// markup, only in its escaped form.
TEST(PageTemplates, HostileValuesStayText) {
    auto set = LoadTemplate();
    ASSERT_TRUE(set) << set.error().message;
    const std::string evil = R"(<script>x("'&")</script><img src=y onerror=z>)";
    auto context = [](const std::string& v) {
        ordered_json user = {{"Username", v}, {"Remark", v}, {"IsAdmin", false},
                             {"IsSuperAdmin", false}};
        return ordered_json{
            {"isLogin", true},
            {"isAdmin", true},
            {"isMobile", false},
            {"loginUsername", v},
            {"productName", v},
            {"msg", v},
            {"systemInfo", v},
            {"upgradeMsg", v},
            {"path", v},
            {"P2PClientCount", 1},
            {"P2PMappings", ordered_json::array({{{"name", v}}})},
            {"background", {{"bgPic", v}, {"bgColor", v}, {"backColor", v}, {"name", v}}},
            {"user", ordered_json::array({user})},
            {"data", ordered_json::array({{{"Username", v}, {"Content", v}, {"Level", v},
                                           {"Time", v}}})},
            {"diskInfo", ordered_json::array({{{"Path", v}}})},
            {"securePath", v},
            {"autoUrl", v},
            {"backgroundList", ordered_json::array({{{"name", v}}})},
        };
    };
    for (const char* page : {"login.html", "home.html", "about.html", "err.html", "user.html",
                             "log.html", "setting.html"}) {
        auto hostile = (*set)->Render(page, context(evil));
        auto plain = (*set)->Render(page, context("plain"));
        ASSERT_TRUE(hostile && plain) << page;
        EXPECT_EQ(hostile->find(evil), std::string::npos) << page;
        EXPECT_EQ(hostile->find("<img src=y"), std::string::npos) << page;
        EXPECT_EQ(Count(*hostile, "<script"), Count(*plain, "<script")) << page;
        EXPECT_NE(hostile->find("&lt;script&gt;x(&quot;&apos;&amp;&quot;)"), std::string::npos)
            << page;
    }
}

// Nothing in a value ends the island's script element or a script line; the JSON is
// unchanged for its reader.
TEST(PageTemplates, PageDataIslandEscapesWhatEndsAScript) {
    const std::string v = "</script><img src=x onerror=a()>&\u2028\u2029\u00e9\u4e2d";
    const ordered_json data = {{"Remark", v}, {"data", ordered_json::array({{{"Name", v}}})}};
    const std::string out = PageDataIsland(data);
    for (const char* bad : {"<", ">", "&", "\u2028", "\u2029"})
        EXPECT_EQ(out.find(bad), std::string::npos) << bad;
    EXPECT_NE(out.find(R"(\u003c/script\u003e)"), std::string::npos);
    EXPECT_NE(out.find(R"(\u2028\u2029)"), std::string::npos);
    EXPECT_NE(out.find("\u00e9\u4e2d"), std::string::npos);  // other text stays UTF-8
    EXPECT_EQ(ordered_json::parse(out), data);
}

// The relay and mapping pages with markup in every row value, rendered as their handlers
// do: the markup appears neither in the HTML nor in the island as markup.
TEST(PageTemplates, RelayPagesKeepRowValuesText) {
    auto set = LoadTemplate();
    ASSERT_TRUE(set) << set.error().message;
    auto context = [](const std::string& v) {
        ordered_json row = {{"Name", v}, {"SubName", v}, {"IpAddr", v}, {"Port", 1},
                            {"Status", v}, {"Global", v}, {"Remark", v}, {"SecondToken", v},
                            {"SecondTokenFlag", true}, {"SelectStatus", false}};
        ordered_json mapping = {{"name", v}, {"targetIP", v}, {"targetPort", 1},
                                {"mappingPort", 2}, {"result", v}};
        ordered_json j = {{"isLogin", true}, {"isAdmin", true}, {"loginUsername", v},
                          {"tips", v}, {"dataFlag", false}, {"dataMsg", v}, {"Name", v},
                          {"SubName", v}, {"IpAddr", v}, {"Remark", v}, {"PrivToken", v},
                          {"ipAddr", v}, {"flagChooseServer", true},
                          {"data", ordered_json::array({row, mapping})}};
        j["pageData"] = PageDataIsland(j);
        return j;
    };
    const std::string evil = "</script><img src=y onerror=z>";
    for (const char* page : {"server.html", "mapping.html"}) {
        auto hostile = (*set)->Render(page, context(evil));
        auto plain = (*set)->Render(page, context("plain"));
        ASSERT_TRUE(hostile && plain) << page;
        EXPECT_EQ(hostile->find("<img src=y"), std::string::npos) << page;
        EXPECT_EQ(Count(*hostile, "</script"), Count(*plain, "</script")) << page;
        EXPECT_EQ(Count(*hostile, "<script"), Count(*plain, "<script")) << page;
    }
}

// The menu's groups follow the session: a visitor, a user and an administrator.
TEST(PageTemplates, MenuFollowsTheSession) {
    auto set = LoadTemplate();
    ASSERT_TRUE(set) << set.error().message;
    auto render = [&](bool login, bool admin, bool mobile) {
        ordered_json keys = {{"isLogin", login}, {"isAdmin", admin}, {"isMobile", mobile},
                             {"loginUsername", "bob"}, {"P2PClientCount", 0},
                             {"P2PMappings", ordered_json::array()},
                             {"moduleUnload", {{"dnsService", true}}}, {"msg", "m"}};
        auto page = (*set)->Render("err.html", keys);
        EXPECT_TRUE(page);
        return page.value_or("");
    };
    const std::string visitor = render(false, false, false);
    const std::string user = render(true, false, false);
    const std::string admin = render(true, true, false);
    const std::string phone = render(true, true, true);
    for (const auto* page : {&visitor, &user, &admin})
        EXPECT_NE(page->find("<aside class=\"qv-side\">"), std::string::npos);
    EXPECT_EQ(phone.find("<aside"), std::string::npos);
    EXPECT_NE(phone.find("qv-top qv-mobile"), std::string::npos);

    EXPECT_NE(visitor.find("未登录"), std::string::npos);
    EXPECT_EQ(visitor.find("用户配置"), std::string::npos);
    EXPECT_EQ(user.find("用户日志"), std::string::npos);
    EXPECT_EQ(user.find("系统设置"), std::string::npos);
    EXPECT_NE(user.find("用户配置"), std::string::npos);
    EXPECT_NE(admin.find("用户日志"), std::string::npos);
    EXPECT_NE(admin.find("P2P映射(0)"), std::string::npos);
    // The unloaded module is gone from the menu; the others stay.
    EXPECT_EQ(admin.find("DDNS服务"), std::string::npos);
    EXPECT_NE(admin.find("端口映射"), std::string::npos);
}

}  // namespace
}  // namespace qvhub::web
