#include "core/http_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

using nlohmann::json;

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { probe = new test::FakeService("http_probe.py"); }
    static void TearDownTestSuite() {
        delete probe;
        probe = nullptr;
    }
    static std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(probe->port()) + path;
    }
    // What the probe saw of a request that it answered 200.
    static json Seen(HttpClient& client, const HttpRequest& r) {
        auto reply = client.Do(r);
        if (!reply) return json{{"error", reply.error().message}};
        if (reply->status != 200) return json{{"status", reply->status}};
        return json::parse(reply->body);
    }
    static test::FakeService* probe;
};
test::FakeService* HttpClientTest::probe = nullptr;

TEST_F(HttpClientTest, MethodsHeadersAndBodies) {
    ASSERT_NE(probe->port(), 0);
    HttpClient client(HttpClientOptions{});
    test::TempDir dir;
    std::ofstream(dir / "body.txt") << "from a file";

    HttpRequest get;
    get.url = Url("/echo");
    get.headers = {{"X-One", "1"}, {"X-Empty", ""}};
    auto seen = Seen(client, get);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["headers"]["x-one"], "1");
    EXPECT_EQ(seen["headers"]["x-empty"], "");

    struct Case {
        const char* method;
        std::string body;
        bool file = false;
        bool callback = false;
    } cases[] = {
        {"POST", "a=1&b=2"},
        {"PROPFIND", "<propfind/>"},
        {"PUT", "", true},
        {"MKCOL", ""},
        {"POST", "", false, true},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        r.method = c.method;
        r.url = Url("/echo");
        r.body = c.body;
        std::string want = c.body;
        if (c.file) {
            r.bodyFile = dir / "body.txt";
            want = "from a file";
        }
        int pieces = 0;
        if (c.callback) {
            // Chunked, in three pieces.
            r.bodySource = [&pieces](std::span<char> buf) -> Result<std::size_t> {
                if (pieces == 3) return 0;
                buf[0] = static_cast<char>('a' + pieces++);
                return 1;
            };
            want = "abc";
        }
        seen = Seen(client, r);
        EXPECT_EQ(seen["method"], c.method);
        EXPECT_EQ(seen["body"], want) << c.method;
    }

    HttpRequest head;
    head.method = "HEAD";
    head.url = Url("/echo");
    auto h = client.Do(head);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "");
    EXPECT_EQ(h->Header("x-probe"), "yes");

    HttpRequest bad;
    bad.url = Url("/echo");
    bad.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    EXPECT_FALSE(client.Do(bad));
    bad.headers.clear();
    bad.body = "x";
    bad.bodyFile = dir / "body.txt";
    EXPECT_FALSE(client.Do(bad));
}

TEST_F(HttpClientTest, MultipartStreamsItsParts) {
    HttpClient client(HttpClientOptions{});
    test::TempDir dir;
    std::ofstream(dir / "part.bin") << "file part";
    HttpRequest r;
    r.method = "POST";
    r.url = Url("/echo");
    HttpPart field;
    field.name = "field";
    field.data = "value";
    HttpPart upload;
    upload.name = "upload";
    upload.fileName = "a.txt";
    upload.contentType = "text/plain";
    upload.file = dir / "part.bin";
    int calls = 0;
    HttpPart fromCallback;
    fromCallback.name = "cb";
    fromCallback.fileName = "b.bin";
    fromCallback.source = [&calls](std::span<char> buf) -> Result<std::size_t> {
        if (calls++ > 0) return 0;
        buf[0] = 'z';
        return 1;
    };
    fromCallback.sourceSize = 1;
    r.multipart = {field, upload, fromCallback};
    const auto seen = Seen(client, r);
    const std::string body = seen["body"];
    EXPECT_NE(body.find("name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"upload\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
                        "file part\r\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("filename=\"b.bin\""), std::string::npos) << body;
    EXPECT_NE(body.find("\r\n\r\nz\r\n"), std::string::npos) << body;
    EXPECT_NE(std::string(seen["headers"]["content-type"]).find("multipart/form-data; boundary="),
              std::string::npos);
}

TEST_F(HttpClientTest, RedirectsAuthLimitsAndTimeOuts) {
    HttpClient client(HttpClientOptions{});
    HttpRequest r;
    r.url = Url("/redirect");
    auto reply = client.Do(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);  // not followed unless asked
    EXPECT_EQ(reply->Header("Location"), "/echo");
    r.followRedirects = true;
    EXPECT_EQ(Seen(client, r)["path"], "/echo");

    for (auto [path, auth] : {std::pair{"/basic", HttpAuth::Basic}, {"/digest", HttpAuth::Digest}}) {
        HttpRequest a;
        a.method = "POST";
        a.url = Url(path);
        a.body = "payload";  // sent again after the challenge
        EXPECT_EQ(Seen(client, a)["status"], 401) << path;
        a.auth = auth;
        a.username = "u";
        a.password = "p";
        const auto seen = Seen(client, a);
        EXPECT_EQ(seen["path"], path);
        EXPECT_EQ(seen["body"], "payload") << path;
        a.password = "wrong";
        EXPECT_EQ(Seen(client, a)["status"], 401) << path;
    }

    HttpRequest big;
    big.url = Url("/big");
    big.maxBody = 1000;
    HttpResponse partial;
    EXPECT_FALSE(client.Do(big, &partial));
    EXPECT_TRUE(partial.bodyOverLimit);
    std::size_t streamed = 0;
    big.sink = [&streamed](std::string_view piece) {
        streamed += piece.size();
        return true;
    };
    ASSERT_TRUE(client.Do(big));
    EXPECT_EQ(streamed, 100000u);

    // The final reply's head reaches onHead before its first body byte, once; after a
    // followed redirect it is the last reply's; false ends the transfer there.
    std::vector<long> heads;
    streamed = 0;
    big.onHead = [&](long status, const HttpHeaders&) {
        heads.push_back(status);
        return streamed == 0;
    };
    ASSERT_TRUE(client.Do(big));
    EXPECT_EQ(heads, std::vector<long>{200});
    HttpRequest moved;
    moved.url = Url("/redirect");
    moved.followRedirects = true;
    moved.onHead = [&](long status, const HttpHeaders&) {
        heads.push_back(status);
        return false;
    };
    HttpResponse cut;
    EXPECT_FALSE(client.Do(moved, &cut));
    EXPECT_EQ(heads, (std::vector<long>{200, 200}));
    EXPECT_EQ(cut.body, "");

    HttpRequest slow;
    slow.url = Url("/slow");
    slow.timeout = std::chrono::milliseconds(300);
    const auto error = client.Do(slow);
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().message.find("GET " + Url("/slow")), std::string::npos);

    // Callers log these errors: query values and user info stay out of them.
    HttpRequest secret;
    secret.url = "http://user:pw1@127.0.0.1:9/x?token=tok123#frag";  // a closed port
    const auto hidden = client.Do(secret);
    ASSERT_FALSE(hidden);
    EXPECT_NE(hidden.error().message.find("GET http://127.0.0.1:9/x:"), std::string::npos)
        << hidden.error().message;
    for (const char* s : {"tok123", "pw1", "user", "frag"})
        EXPECT_EQ(hidden.error().message.find(s), std::string::npos) << s;
}

TEST(HttpClientTls, VerifiedUnlessSwitchedOff) {
    test::TempDir dir;
    test::FakeService echo("echo_https.py", {dir.path().string()});
    ASSERT_NE(echo.port(), 0);
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(echo.port()) + "/v4";

    HttpClient plain(HttpClientOptions{});
    EXPECT_FALSE(plain.Do(r));  // a private CA is not trusted by default

    HttpClientOptions withCaOptions;
    withCaOptions.caFile = (dir / "ca.pem").string();
    HttpClient withCa(withCaOptions);
    auto reply = withCa.Do(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "203.0.113.7");

    r.verifyTls = false;
    reply = plain.Do(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "203.0.113.7");
}

}  // namespace
}  // namespace qvhub::core
