#include "web/cross_site.h"

#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "web/engine.h"
#include "web/frame.h"
#include "web/request_rules.h"
#include "web/session.h"

namespace qvhub::web {
namespace {

Request WithHeaders(std::string host, Fields more, std::string scheme = "http") {
    Request r;
    r.scheme = std::move(scheme);
    r.headers.push_back({"Host", std::move(host)});
    for (auto& f : more)
        r.headers.push_back(std::move(f));
    return r;
}

TEST(CrossSite, WhereARequestComesFrom) {
    const std::vector<std::string> listed = {"https://listed.example", "http://app.example:81/"};
    struct Case {
        const char* what;
        const char* host;
        Fields headers;
        bool other;
        const char* scheme = "http";
    } cases[] = {
        {"no header at all (curl, peers, the tray)", "127.0.0.1:8866", {}, false},
        {"own origin", "127.0.0.1:8866", {{"Origin", "http://127.0.0.1:8866"}}, false},
        {"own origin, other case", "Box.Local:8866", {{"Origin", "http://box.local:8866"}}, false},
        {"default port written or not", "box.local", {{"Origin", "http://box.local:80"}}, false},
        {"https default port", "box.local", {{"Origin", "https://box.local"}}, false, "https"},
        {"another host", "127.0.0.1:8866", {{"Origin", "http://evil.test"}}, true},
        {"another port of the same host", "127.0.0.1:8866", {{"Origin", "http://127.0.0.1:9"}},
         true},
        {"rebound name: Origin and Host agree", "evil.example:8866",
         {{"Origin", "http://evil.example:8866"}}, false},
        {"null origin (sandbox, redirect)", "127.0.0.1:8866", {{"Origin", "null"}}, true},
        {"unreadable origin", "127.0.0.1:8866", {{"Origin", "127.0.0.1:8866"}}, true},
        {"listed origin", "127.0.0.1:8866", {{"Origin", "https://listed.example"}}, false},
        {"listed origin, entry with a slash", "127.0.0.1:8866",
         {{"Origin", "http://app.example:81"}}, false},
        {"listed host, other scheme", "127.0.0.1:8866", {{"Origin", "http://listed.example"}},
         true},
        {"Origin decides before Referer", "127.0.0.1:8866",
         {{"Origin", "http://evil.test"}, {"Referer", "http://127.0.0.1:8866/setting/"}}, true},
        {"own Referer", "127.0.0.1:8866", {{"Referer", "http://127.0.0.1:8866/setting/?a=b"}},
         false},
        {"foreign Referer", "127.0.0.1:8866", {{"Referer", "http://evil.test/page?x=1"}}, true},
        {"Referer with credentials", "127.0.0.1:8866",
         {{"Referer", "http://127.0.0.1:8866@evil.test/"}}, true},
        {"listed Referer", "127.0.0.1:8866", {{"Referer", "https://listed.example/app#x"}}, false},
        {"only Sec-Fetch-Site: cross-site", "127.0.0.1:8866", {{"Sec-Fetch-Site", "cross-site"}},
         true},
        {"only Sec-Fetch-Site: same-origin", "127.0.0.1:8866",
         {{"Sec-Fetch-Site", "same-origin"}}, false},
        {"only Sec-Fetch-Site: none (typed address)", "127.0.0.1:8866",
         {{"Sec-Fetch-Site", "none"}}, false},
        {"own Referer outweighs Sec-Fetch-Site", "127.0.0.1:8866",
         {{"Referer", "http://127.0.0.1:8866/"}, {"Sec-Fetch-Site", "cross-site"}}, false},
        {"empty Origin counts as none", "127.0.0.1:8866",
         {{"Origin", ""}, {"Sec-Fetch-Site", "cross-site"}}, true},
    };
    for (auto& k : cases) {
        const auto r = WithHeaders(k.host, k.headers, k.scheme);
        EXPECT_EQ(FromOtherSite(r, listed), k.other) << k.what;
    }
}

TEST(CrossSite, WhatChangesState) {
    struct Case {
        const char* method;
        const char* path;
        bool changes;
    } cases[] = {
        {"POST", "/add-userinfo", true},
        {"DELETE", "/delete-userinfo", true},
        {"PUT", "/qvdav/x", true},
        {"PROPPATCH", "/qvdav/x", true},
        {"GET", "/restart-proccess", true},
        {"GET", "/restart-proccess/", true},
        {"GET", "/api/qv/v1/restart-proccess", true},
        {"GET", "/upgrade", true},
        {"GET", "/upgrade-qvhubFile", true},
        {"GET", "/unzip-qvhubFile", true},
        {"GET", "/get-qvhubFile", true},
        {"GET", "/check-version", true},
        {"GET", "/download-config-file", true},
        {"GET", "/home", false},
        {"GET", "/setting/", false},
        {"GET", "/logout", false},
        {"HEAD", "/restart-proccess", false},
        {"OPTIONS", "/", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ChangesState(k.method, k.path), k.changes) << k.method << " " << k.path;
}

TEST(CrossSite, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8866", true},  {"127.0.0.1", true},       {"127.1.2.3:1", true},
        {"localhost:8866", true},  {"LOCALHOST", true},       {"localhost.", true},
        {"[::1]:8866", true},      {"[::1]", true},           {"", true},
        {"evil.example:8866", false}, {"evil.example", false}, {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false}, {"10.0.0.1:8866", false}, {"[::2]:8866", false},
        {"[::1]x", false},         {"::1", false},            {"[::ffff:127.0.0.1]", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(LoopbackHost(k.host), k.loopback) << k.host;
}

class NoBody : public BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

// The guard and GetSession together: the session cookie of a signed-in browser, or the
// loopback sign-in, act only for requests from the service's own pages.
class GuardedSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        core::Settings().Mutate([](core::TotalAllData& d) {
            d = core::TotalAllData{};
            d.BasicData.Username = "admin";
            d.BasicData.LoAuthLogin = true;
            core::UserInfo u;
            u.Username = "admin";
            u.IsAdmin = u.IsSuperAdmin = true;
            d.UserInfo.push_back(u);
            return 0;
        });
        store = std::make_shared<SessionStore>(kSessionName, "test-secret");
        engine.Use(Sessions(store));
        engine.Use(CrossSiteGuard({"https://listed.example"}));
        const Handler who = [](Context& c) {
            const auto s = GetSession(c);
            c.String(200, s.signedIn ? s.username : "-");
        };
        engine.GET("/home", who);
        engine.GET("/restart-proccess", who);
        engine.POST("/add-userinfo", who);
    }
    void TearDown() override {
        core::Settings().Mutate([](core::TotalAllData& d) {
            d = core::TotalAllData{};
            return 0;
        });
    }

    std::string Who(const char* method, const char* path, const std::string& remote,
                    bool cookie, Fields headers) {
        Context c(engine, std::make_shared<NoBody>(), "/tmp");
        c.request.method = method;
        c.request.path = path;
        c.request.scheme = "http";
        c.request.remoteAddr = remote;
        c.request.headers = std::move(headers);
        if (cookie) {
            const auto set = store->SetCookie({{SessionUserKey(), "admin"}}, std::time(nullptr));
            c.request.headers.push_back({"Cookie", set.substr(0, set.find(';'))});
        }
        engine.Serve(c);
        return c.reply.body;
    }

    Engine engine;
    std::shared_ptr<SessionStore> store;
};

TEST_F(GuardedSessions, AnotherSiteActsForNobody) {
    const Fields own = {{"Host", "127.0.0.1:8866"}, {"Origin", "http://127.0.0.1:8866"}};
    const Fields evil = {{"Host", "127.0.0.1:8866"}, {"Origin", "http://evil.test"}};
    const Fields link = {{"Host", "127.0.0.1:8866"}, {"Sec-Fetch-Site", "cross-site"}};
    const Fields listed = {{"Host", "127.0.0.1:8866"}, {"Origin", "https://listed.example"}};
    const Fields bare = {{"Host", "127.0.0.1:8866"}};
    const Fields rebound = {{"Host", "evil.example:8866"}, {"Origin", "http://evil.example:8866"}};
    const Fields rebuiltGet = {{"Host", "evil.example:8866"}};
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        const char* remote;
        bool cookie;
        Fields headers;
        const char* want;
    } cases[] = {
        {"own page's form", "POST", "/add-userinfo", "10.0.0.5", true, own, "admin"},
        {"another site's form", "POST", "/add-userinfo", "10.0.0.5", true, evil, "-"},
        {"a listed origin's form", "POST", "/add-userinfo", "10.0.0.5", true, listed, "admin"},
        {"curl with the cookie", "POST", "/add-userinfo", "10.0.0.5", true, bare, "admin"},
        {"another site's link to a GET that changes state", "GET", "/restart-proccess",
         "10.0.0.5", true, link, "-"},
        {"another site's link to a page", "GET", "/home", "10.0.0.5", true, link, "admin"},
        {"loopback sign-in, own page", "POST", "/add-userinfo", "127.0.0.1", false, own,
         "nologin"},
        {"loopback sign-in, another site's form", "POST", "/add-userinfo", "127.0.0.1", false,
         evil, "-"},
        {"loopback sign-in under a rebound name", "POST", "/add-userinfo", "127.0.0.1", false,
         rebound, "-"},
        {"loopback sign-in under a rebound name, page", "GET", "/home", "::1", false, rebuiltGet,
         "-"},
        {"loopback sign-in by localhost", "GET", "/home", "::1", false,
         {{"Host", "localhost:8866"}}, "nologin"},
    };
    for (auto& k : cases)
        EXPECT_EQ(Who(k.method, k.path, k.remote, k.cookie, k.headers), k.want) << k.what;
}

}  // namespace
}  // namespace qvhub::web
