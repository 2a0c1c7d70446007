#include "relay/brserver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/settings_store.h"

namespace qvhub::relay::brserver {
namespace {

class TextBody : public web::BodyReader {
  public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
        const auto n = std::min(buf.size(), text_.size() - at_);
        std::copy_n(text_.data() + at_, n, buf.data());
        at_ += n;
        return n;
    }

  private:
    std::string text_;
    std::size_t at_ = 0;
};

struct Reply {
    int status;
    nlohmann::json body;
};

class BrServerRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        core::Settings().Mutate([](core::TotalAllData& d) { d.BRServer.Token = "goodtoken1"; });
    }

    Reply Call(std::string method, std::string path, web::Fields query, std::string form = {}) {
        web::Context c(*engine, std::make_shared<TextBody>(form), "/tmp");
        c.request.method = std::move(method);
        c.request.path = std::move(path);
        c.request.query = std::move(query);
        c.request.scheme = "http";
        c.request.remoteAddr = "::1";
        if (!form.empty())
            c.request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        c.request.contentLength = form.size();
        engine->Serve(c);
        return {c.reply.status, c.reply.body.empty() ? nlohmann::json() : nlohmann::json::parse(c.reply.body)};
    }

    platform::FakeClock clock;
    registry::Registry records{clock, "Zq7Wm4Lp9Xr2", {}, {}};
    std::shared_ptr<web::Engine> engine = InitRouter(records);
};

TEST_F(BrServerRoutes, TokenFilterUnknownRoutesAndPreflight) {
    auto r = Call("GET", "/api/v1/heartbeat", {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["errMsg"], "Token required");
    r = Call("GET", "/api/v1/heartbeat", {{"token", "badtoken12"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["errMsg"], "Invalid Token");
    for (const auto& [m, p] : {std::pair{"GET", "/nowhere"}, {"GET", "/api/v1/create-client-service"}}) {
        r = Call(m, p, {});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, (nlohmann::json{{"errCode", 404}, {"errMsg", "404, page not exists!"}}));
    }
    web::Context c(*engine, std::make_shared<TextBody>(""), "/tmp");
    c.request.method = "OPTIONS";
    c.request.path = "/api/v1/heartbeat";
    c.request.headers = {{"Origin", "http://x"}};
    engine->Serve(c);
    EXPECT_EQ(c.reply.status, 204);
    EXPECT_EQ(c.reply.FindHeader("Access-Control-Allow-Credentials"), nullptr);
}

TEST_F(BrServerRoutes, CreateChecksUpdateAndList) {
    struct Case {
        std::string form, msg;
    } cases[] = {
        {"token=goodtoken1&ipAddr=1", "name is null"},
        {"token=goodtoken1&name=a&ipAddr=1&port=1&privToken=abcde", "strMaxConnectNum is null"},
        {"token=goodtoken1&name=a&ipAddr=1&port=1&privToken=0123456789abcdef&maxConnectNum=5",
         "privToken length16(5~15) error"},
        {"token=goodtoken1&name=a&ipAddr=1&port=1&privToken=abcde&maxConnectNum=abc",
         "maxConnectNum is error(1-999)"},
        {"token=goodtoken1&name=a&ipAddr=1&port=1&privToken=abcde&maxConnectNum=1000",
         "maxConnectNum is error(1-999)"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Call("POST", "/api/v1/create-client-service", {}, k.form).body["errMsg"], k.msg)
            << k.form;
    const std::string create =
        "token=goodtoken1&name=a&ipAddr=1.2.3.4&port=7000&privToken=abcde&maxConnectNum=5&os=linux";
    auto r = Call("POST", "/api/v1/create-client-service", {}, create);
    ASSERT_EQ(r.body["errCode"], 0);
    const std::string keys = r.body["errMsg"];
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(records.Find("a")->ExportIP, "127.0.0.1");
    // Over loopback only the keys, read from the form, prove the record the caller's.
    EXPECT_EQ(Call("POST", "/api/v1/create-client-service", {}, create).body["errMsg"],
              "name exist!");
    EXPECT_EQ(Call("POST", "/api/v1/create-client-service", {}, create + "&keys=" + keys)
                  .body["errMsg"],
              keys);
    r = Call("POST", "/api/v1/update-client-service", {},
             "token=goodtoken1&name=a&keys=" + keys + "&ipAddr=1.2.3.4&port=7000&privToken=abcde");
    EXPECT_EQ(r.body["errMsg"], "strConnectMaxNum is null");

    r = Call("GET", "/api/v1/list-client-service", {{"token", "goodtoken1"}, {"pn", "a"}, {"ks", "zz"}});
    EXPECT_TRUE(r.body["data"].is_null());
    EXPECT_EQ(r.body["tips"], "");
    r = Call("GET", "/api/v1/list-client-service", {{"token", "goodtoken1"}, {"pn", "a"}, {"ks", keys}});
    ASSERT_EQ(r.body["data"].size(), 1u);
    EXPECT_EQ(r.body["data"][0]["PrivToken"], "abcde");
    EXPECT_EQ(Call("GET", "/api/v1/heartbeat", {{"token", "goodtoken1"}, {"pn", "a"}, {"ks", keys}})
                  .body["errMsg"],
              "v1.6.3");
}

}  // namespace
}  // namespace qvhub::relay::brserver
