#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "proxy/http_head.h"
#include "support/split_feed.h"

namespace qvhub::proxy {
namespace {

struct Parsed {
    bool done = false, failed = false;
    std::size_t taken = 0;
    std::string error;
    HttpProxyRequest request;
};

Parsed Parse(const test::Chunks& chunks, std::size_t cap = 8192) {
    HttpHeadParser p(cap);
    Parsed o;
    for (auto c : chunks) {
        if (p.Done() || p.Failed()) break;
        o.taken += p.Put(c);
    }
    o.done = p.Done();
    o.failed = p.Failed();
    o.error = p.ErrorText();
    o.request = p.Request();
    return o;
}

struct Case {
    std::string name;
    std::string head;
    std::string method;  // empty: the head fails
    std::string host;    // or the error text
    bool connect = false;
};

TEST(HttpHead, EveryCaseAtEverySplit) {
    const std::vector<Case> cases = {
        {"connect with port", "CONNECT example.org:8443 HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT",
         "example.org:8443", true},
        {"connect without port", "CONNECT example.org HTTP/1.1\r\n\r\n", "CONNECT",
         "example.org:443", true},
        {"connect v6 without port", "connect [::1] HTTP/1.1\r\n\r\n", "CONNECT", "[::1]:443", true},
        {"connect v6 with port", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "CONNECT",
         "[2001:db8::1]:8443", true},
        {"absolute url", "GET http://10.0.0.1:8080/a?b HTTP/1.1\r\nAccept: */*\r\n\r\n", "GET",
         "10.0.0.1:8080"},
        {"https url on port 80", "get https://site.example/x HTTP/1.1\r\n\r\n", "GET",
         "site.example:80"},
        {"user information dropped", "GET http://u:p@h.example:81/ HTTP/1.1\r\n\r\n", "GET",
         "h.example:81"},
        {"origin form with host", "POST /form HTTP/1.1\r\nhOsT:  10.1.2.3:9000 \r\n\r\n", "POST",
         "10.1.2.3:9000"},
        {"bare line feeds", "GET http://a.example/ HTTP/1.0\n\n", "GET", "a.example:80"},
        {"origin form without host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", "",
         "can not find HOST header"},
        {"single token", "GET\r\n\r\n", "", "http decoder data err:GET\r\n\r\n"},
        {"empty first line", "\r\n", "", "http decoder data err:\r\n"},
        {"no authority", "GET mailto:x HTTP/1.1\r\n\r\n", "", "parse \"mailto:x\": invalid URL"},
    };
    for (const auto& c : cases) {
        const std::string input = c.head + "BODY";  // what follows the head stays with the caller
        for (const auto& f : test::EveryFeeding(test::Bytes(input), 80)) {
            const auto o = Parse(f.chunks);
            const auto where = c.name + " " + f.name;
            if (c.method.empty()) {
                EXPECT_TRUE(o.failed) << where;
                EXPECT_EQ(o.error, c.host) << where;
                continue;
            }
            ASSERT_TRUE(o.done) << where << " " << o.error;
            EXPECT_EQ(o.taken, c.head.size()) << where;
            EXPECT_EQ(o.request.method, c.method) << where;
            EXPECT_EQ(o.request.host, c.host) << where;
            EXPECT_EQ(o.request.connect, c.connect) << where;
        }
    }
}

TEST(HttpHead, HeadersAndTheCap) {
    const std::string head =
        "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\nno colon here\r\n"
        "X-Two :  a: b  \r\n\r\n";
    const auto o = Parse({test::Bytes(head)});
    ASSERT_TRUE(o.done);
    ASSERT_EQ(o.request.headers.size(), 2u);
    EXPECT_EQ(o.request.headers[1].name, "X-Two");
    EXPECT_EQ(o.request.headers[1].value, "a: b");
    EXPECT_EQ(FindHeader(o.request, "x-two"), &o.request.headers[1]);
    EXPECT_EQ(FindHeader(o.request, "x-three"), nullptr);

    // A head without its end within the cap fails there, the error carrying 50 bytes.
    const std::string endless = "GET http://h/ HTTP/1.1\r\n" + std::string(200, 'a');
    for (const auto& f : test::EveryFeeding(test::Bytes(endless), 0)) {
        const auto c = Parse(f.chunks, 100);
        EXPECT_TRUE(c.failed) << f.name;
        EXPECT_EQ(c.taken, 100u) << f.name;
        EXPECT_EQ(c.error, "http decoder data line err:" + endless.substr(0, 50)) << f.name;
    }
}

TEST(HttpHead, PortRuleAndSplit) {
    const std::vector<std::pair<std::string, std::string>> rule = {
        {"a.example", "a.example:80"}, {"a.example:81", "a.example:81"}, {"[::1]", "[::1]:80"},
        {"[::1]:81", "[::1]:81"},       {"::1", "::1"},                   {"1.2.3.4", "1.2.3.4:80"},
    };
    for (const auto& [in, out] : rule) EXPECT_EQ(AddPortIfNot(in, "80"), out) << in;

    EXPECT_EQ(SplitHostPort("a.example:81")->host, "a.example");
    EXPECT_EQ(SplitHostPort("a.example:81")->port, 81);
    EXPECT_EQ(SplitHostPort("[2001:db8::1]:0")->host, "2001:db8::1");
    EXPECT_EQ(SplitHostPort("[2001:db8::1]:0")->port, 0);
    for (const char* bad : {"a.example", "::1", "a:", ":80", "a:65536", "a:8o", "[::1]", "[::1]x80",
                            "a:123456"})
        EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
}

HttpProxyRequest Head(const std::string& headers) {
    HttpHeadParser p;
    const std::string head = "GET http://h.example/ HTTP/1.1\r\n" + headers + "\r\n";
    p.Put(test::Bytes(head));
    EXPECT_TRUE(p.Done()) << p.ErrorText();
    return p.Request();
}

TEST(HttpHead, Credentials) {
    const auto check = [](std::string_view u, std::string_view p) { return u == "u" && p == "p:w"; };
    const auto basic = [](const std::string& s) { return "Basic " + core::Base64Encode(s); };
    struct AuthCase {
        std::string name, headers;
        ProxyAuthResult result;
        std::string error;
    };
    const std::vector<AuthCase> cases = {
        {"none", "Accept: */*\r\n", ProxyAuthResult::kMissing, "can not find HOST header"},
        {"good, colon in the password", "Proxy-Authorization: " + basic("u:p:w") + "\r\n",
         ProxyAuthResult::kOk, ""},
        {"spaces around the decoded text", "proxy-authorization: " + basic("  u:p:w ") + "\r\n",
         ProxyAuthResult::kOk, ""},
        {"wrong password", "Proxy-Authorization: " + basic("u:x") + "\r\n",
         ProxyAuthResult::kWrong, "basic auth fail"},
        {"no colon", "Proxy-Authorization: " + basic("u") + "\r\n", ProxyAuthResult::kWrong,
         "basic auth fail"},
        {"scheme alone", "Proxy-Authorization: Basic\r\n", ProxyAuthResult::kMalformed,
         "authorization data error"},
        {"three fields", "Proxy-Authorization: Basic a b\r\n", ProxyAuthResult::kMalformed,
         "authorization data error"},
        {"bad base64", "Proxy-Authorization: Basic dT!6cA\r\n", ProxyAuthResult::kMalformed,
         "authorization data parse error,ERR:illegal base64 data"},
        {"the proxy's header before the origin's",
         "Authorization: " + basic("o:x") + "\r\nProxy-Authorization: " + basic("u:p:w") + "\r\n",
         ProxyAuthResult::kOk, ""},
        {"the origin's header when the proxy's is missing", "Authorization: " + basic("u:p:w") + "\r\n",
         ProxyAuthResult::kOk, ""},
    };
    for (const auto& c : cases) {
        const auto o = CheckProxyAuth(Head(c.headers), check);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
    }
}

TEST(HttpHead, ForwardedHead) {
    const auto r = Head(
        "Host: h.example\r\nProxy-Authorization: Basic dTpw\r\nAuthorization: Bearer t\r\n"
        "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
        "Content-Length: 3\r\n");
    EXPECT_EQ(ForwardHead(r),
              "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\nAuthorization: Bearer t\r\n"
              "Content-Length: 3\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace qvhub::proxy
