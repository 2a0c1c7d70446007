#include "web/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/settings_store.h"
#include "web/engine.h"
#include "web/request_rules.h"
#include "web/session.h"

namespace qvhub::web {
namespace {

const std::string kSecret(40, 's');

class NoBody : public BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

// A concrete path that a row's pattern matches.
std::string PathFor(const RouteEntry& row) {
    std::string p(row.path);
    if (auto star = p.find("/*"); star != std::string::npos) p = p.substr(0, star) + "/x";
    return p;
}

struct Who {
    std::string peer = "192.0.2.7";
    std::string user;  // session value; empty: none
};

std::unique_ptr<Context> Serve(const Engine& e, std::string_view method, std::string path,
                               const Who& who) {
    auto c = std::make_unique<Context>(e, std::make_shared<NoBody>(), "/tmp");
    c->request.method = std::string(method);
    c->request.path = std::move(path);
    c->request.scheme = "http";
    c->request.remoteAddr = who.peer;
    c->request.remotePort = 50000;
    if (!who.user.empty()) {
        SessionStore store(kSessionName, kSecret);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        c->request.headers.push_back(
            {"Cookie",
             std::string(kSessionName) + "=" + store.Encode({{SessionUserKey(), who.user}}, now)});
    }
    e.Serve(*c);
    return c;
}

nlohmann::json Body(const Context& c) {
    return nlohmann::json::parse(c.reply.body, nullptr, false);
}

class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        core::Settings().Mutate([](core::TotalAllData& d) {
            d.BasicData.Username = "admin";
            d.BasicData.LoAuthLogin = true;
            d.BasicData.WebdavSwitch = false;
            d.UserInfo.clear();
            core::UserInfo plain;
            plain.Username = "alice";
            plain.RoleStatus = "on";
            plain.LocalFilePath = "/data";
            d.UserInfo.push_back(plain);
            return 0;
        });
        ASSERT_TRUE(registry.Register("AboutGet", [](Context& c) { c.String(200, "about page"); }));
        ASSERT_TRUE(registry.Register(
            "QVHomeGet", [](Context& c) { c.String(200, "home t=" + c.request.Param("t")); }));
        WebOptions options;
        options.programDir = "/nonexistent-qvhub-dir";
        options.sessionSecret = kSecret;
        auto e = InitRouter(options, BindRouteTables(registry));
        ASSERT_TRUE(e) << e.error().message;
        engine = *e;
    }
    void TearDown() override {
        core::Settings().Mutate([](core::TotalAllData& d) {
            d = core::TotalAllData{};
            return 0;
        });
    }

    HandlerRegistry registry;
    std::shared_ptr<Engine> engine;
};

TEST_F(Binding, EveryRowIsRegisteredAndReachesItsHandlerOrStandIn) {
    const auto list = engine->RouteList();
    const std::set<std::string> registered(list.begin(), list.end());
    std::vector<std::span<const RouteEntry>> tables = {PageRoutes(), ApiRoutes(), DavRoutes()};
    const Who nologin{"127.0.0.1", ""};
    std::size_t rows = 0;
    for (auto table : tables) {
        for (const auto& row : table) {
            ++rows;
            const std::string what = std::string(row.method) + " " + std::string(row.path);
            EXPECT_TRUE(registered.contains(what)) << what;
            auto c = Serve(*engine, row.method, PathFor(row), nologin);
            if (row.handler == "WebdavProcess") {
                if (row.path == "/") {
                    EXPECT_EQ(c->reply.status, 200) << what;
                    EXPECT_EQ(c->reply.body, "") << what;
                } else {
                    EXPECT_EQ(c->reply.status, 400) << what;
                    EXPECT_EQ(c->reply.body, "webdav qvdav switch is close") << what;
                }
                continue;
            }
            if (row.handler == "AboutGet") {
                EXPECT_EQ(c->reply.body, "about page") << what;
                continue;
            }
            if (row.handler == "QVHomeGet" || row.into == "QVHomeGet") {
                EXPECT_EQ(c->reply.body, row.into.empty() ? "home t=" : "home t=/api") << what;
                continue;
            }
            // "nologin" passes the administrator test: every stand-in names its handler.
            ASSERT_EQ(c->reply.status, 200) << what;
            const auto j = Body(*c);
            ASSERT_TRUE(j.is_object()) << what << ": " << c->reply.body;
            EXPECT_EQ(j["errCode"], 1) << what;
            const std::string name(row.into.empty() ? row.handler : row.into);
            EXPECT_EQ(j["errMsg"], name + " is not available yet") << what;
        }
    }
    EXPECT_GE(registered.size(), rows);
}

TEST_F(Binding, StandInsFollowTheRequestConventions) {
    const Who outside{"192.0.2.7", ""};
    const Who relayed{"127.0.0.1", ""};
    const Who alice{"192.0.2.7", "alice"};
    const Who forged{"192.0.2.7", ""};

    // API without a session: 1000.
    auto c = Serve(*engine, "GET", "/api/qv/v1/get-settingInfo", outside);
    EXPECT_EQ(Body(*c)["errCode"], 1000);
    EXPECT_EQ(Body(*c)["errMsg"], "no login");
    // A page without a session: the login page; its JSON form: 1000.
    c = Serve(*engine, "GET", "/setting/x", outside);
    EXPECT_EQ(c->reply.status, 200);
    EXPECT_NE(c->reply.body.find("<html"), std::string::npos) << c->reply.body.substr(0, 200);
    c = Serve(*engine, "GET", "/setting/api", outside);
    EXPECT_EQ(Body(*c)["errCode"], 1000);
    // A signed-in user who is not an administrator: 1010 on an administrator operation,
    // the stand-in's own answer elsewhere.
    c = Serve(*engine, "POST", "/update-web-config", alice);
    EXPECT_EQ(Body(*c)["errCode"], 1010);
    EXPECT_EQ(Body(*c)["errMsg"], "没有管理员权限");
    c = Serve(*engine, "GET", "/get-sysInfo", alice);
    EXPECT_EQ(Body(*c)["errCode"], 1);
    // A forwarded-address header does not make an outside peer local.
    auto forgedCtx = std::make_unique<Context>(*engine, std::make_shared<NoBody>(), "/tmp");
    forgedCtx->request.method = "GET";
    forgedCtx->request.path = "/get-sysInfo";
    forgedCtx->request.remoteAddr = forged.peer;
    forgedCtx->request.headers = {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}};
    engine->Serve(*forgedCtx);
    EXPECT_EQ(Body(*forgedCtx)["errCode"], 1000);
    // A connection the service itself opened to its own port is not the machine's user.
    {
        auto mark = OwnConnectionRegistry().Register("127.0.0.1", 50000);
        c = Serve(*engine, "GET", "/get-sysInfo", relayed);
        EXPECT_EQ(Body(*c)["errCode"], 1000);
    }
    c = Serve(*engine, "GET", "/get-sysInfo", relayed);
    EXPECT_EQ(Body(*c)["errCode"], 1);
}

TEST_F(Binding, DavHandOverWithTheSwitchOn) {
    core::Settings().Mutate([](core::TotalAllData& d) {
        d.BasicData.WebdavSwitch = true;
        return 0;
    });
    std::vector<std::string> seen;
    SetProcessDavHandler([&](Context& c, bool webRoute) {
        seen.push_back(c.request.method + " " + c.request.path + (webRoute ? " web" : ""));
        c.Status(207);
    });
    const Who outside{};
    for (auto [method, path] : {std::pair{"PROPFIND", "/qvdav"},
                                {"PROPFIND", "/qvdav/"},
                                {"GETSPACE", "/qvdav/docs/a.txt"},
                                {"PATCHSTAT", "/qvdav/f"}})
        EXPECT_EQ(Serve(*engine, method, path, outside)->reply.status, 207) << path;
    EXPECT_EQ(Serve(*engine, "OPTIONS", "/", outside)->reply.status, 200);
    SetProcessDavHandler(nullptr);
    EXPECT_EQ(Serve(*engine, "PROPFIND", "/qvdav/x", outside)->reply.status, 501);
    const std::vector<std::string> want = {"PROPFIND / web", "PROPFIND / web",
                                           "GETSPACE /docs/a.txt web", "PATCHSTAT /f web"};
    EXPECT_EQ(seen, want);
}

TEST_F(Binding, SessionsLastWhileTheAccountDoes) {
    HandlerRegistry own;
    ASSERT_TRUE(own.Register("LoginPost", [](Context& c) {
        SetSession(c, c.request.Query("u"), "/");
        ReplySuccess(c);
    }));
    ASSERT_TRUE(own.Register("ExitGet", [](Context& c) {
        DelSession(c);
        ReplySuccess(c);
    }));
    ASSERT_TRUE(own.Register("GetSysInfo", [](Context& c) {
        const auto s = GetSession(c);
        ReplySuccess(c, {{"user", s.username}, {"root", s.root}, {"in", s.signedIn}});
    }));
    WebOptions options;
    options.programDir = "/nonexistent-qvhub-dir";
    options.sessionSecret = kSecret;
    auto e = InitRouter(options, BindRouteTables(own));
    ASSERT_TRUE(e) << e.error().message;

    auto ask = [&](std::string method, std::string target, const std::string& cookie) {
        auto c = std::make_unique<Context>(**e, std::make_shared<NoBody>(), "/tmp");
        c->request.method = std::move(method);
        const auto q = target.find('?');
        c->request.path = target.substr(0, q);
        if (q != std::string::npos) c->request.query = {{"u", target.substr(target.find('=') + 1)}};
        c->request.remoteAddr = "192.0.2.7";
        if (!cookie.empty()) c->request.headers = {{"Cookie", cookie}};
        (*e)->Serve(*c);
        return c;
    };
    auto cookieOf = [](const Context& c) {
        const auto* v = c.reply.FindHeader("Set-Cookie");
        return v ? v->substr(0, v->find(';')) : std::string();
    };

    const auto cookie = cookieOf(*ask("POST", "/login?u=alice", ""));
    ASSERT_FALSE(cookie.empty());
    auto j = Body(*ask("GET", "/get-sysInfo", cookie));
    EXPECT_EQ(j["user"], "alice");
    EXPECT_EQ(j["root"], "/data");
    core::Settings().Mutate([](core::TotalAllData& d) {
        d.UserInfo[0].RoleStatus = "off";
        return 0;
    });
    EXPECT_EQ(Body(*ask("GET", "/get-sysInfo", cookie))["in"], false);
    core::Settings().Mutate([](core::TotalAllData& d) {
        d.UserInfo[0].RoleStatus = "on";
        return 0;
    });
    EXPECT_EQ(Body(*ask("GET", "/get-sysInfo", cookie))["in"], true);
    const auto cleared = cookieOf(*ask("GET", "/logout", cookie));
    EXPECT_EQ(Body(*ask("GET", "/get-sysInfo", cleared))["in"], false);
    // A new start picks a new key: the old cookie no longer names anyone.
    auto again = InitRouter(options, BindRouteTables(own));
    ASSERT_TRUE(again);
    e = std::move(again);
    EXPECT_EQ(Body(*ask("GET", "/get-sysInfo", cookie))["in"], false);
}

TEST(HandlerRegistry, NamesAreTakenOnce) {
    HandlerRegistry r;
    EXPECT_TRUE(r.Register("AboutGet", [](Context&) {}));
    EXPECT_FALSE(r.Register("AboutGet", [](Context&) {}));
    EXPECT_FALSE(r.Register("", [](Context&) {}));
    EXPECT_TRUE(r.Find("AboutGet"));
    EXPECT_FALSE(r.Find("aboutget"));
}

}  // namespace
}  // namespace qvhub::web
