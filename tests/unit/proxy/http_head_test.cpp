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

// The request line and Host the origin gets: origin form (path and query), the absolute
// target's authority as Host in place of the client's; CONNECT as sent.
TEST(HttpHead, ForwardedTargets) {
    struct TargetCase {
        std::string name, head, want;
    };
    const std::vector<TargetCase> cases = {
        {"absolute with path and query",
         "GET http://10.0.0.1:8080/a/b?c=d HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n",
         "GET /a/b?c=d HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nConnection: close\r\n\r\n"},
        {"absolute without a path",
         "GET http://h.example HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h.example\r\nConnection: close\r\n\r\n"},
        {"absolute with a query only",
         "HEAD http://h.example?x=1 HTTP/1.0\r\n\r\n",
         "HEAD /?x=1 HTTP/1.0\r\nHost: h.example\r\nConnection: close\r\n\r\n"},
        {"fragment and user information left out",
         "GET http://u:pw@h.example:81/p#frag HTTP/1.1\r\nAccept: */*\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: h.example:81\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"the client's Host gives way to the target's",
         "GET http://a.example/x HTTP/1.1\r\nHost: b.example\r\nhost: c.example\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
        {"method case and blanks kept",
         "post  http://h.example/f  HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
         "post  /f  HTTP/1.1\r\nHost: h.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"bracketed v6 authority",
         "GET http://[2001:db8::1]:8080/ HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\n\r\n"},
        {"origin form keeps its target and Host",
         "GET /m.txt?q HTTP/1.1\r\nHost: 10.1.2.3:9000\r\n\r\n",
         "GET /m.txt?q HTTP/1.1\r\nHost: 10.1.2.3:9000\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const auto& f : test::EveryFeeding(test::Bytes(c.head), 0)) {
            const auto o = Parse(f.chunks);
            ASSERT_TRUE(o.done) << c.name << " " << f.name << " " << o.error;
            EXPECT_EQ(ForwardHead(o.request), c.want) << c.name << " " << f.name;
        }
    }
    const auto connect = Parse({test::Bytes("CONNECT h.example:443 HTTP/1.1\r\nHost: x\r\n\r\n")});
    EXPECT_EQ(connect.request.originTarget, "");
    EXPECT_EQ(connect.request.requestLine, "CONNECT h.example:443 HTTP/1.1");
}

// Which headers go on: hop-by-hop ones end here, with those the client names in
// "Connection" (framing headers aside), and so does the header that carried the login.
TEST(HttpHead, ForwardedHeaders) {
    const std::string line = "GET /p HTTP/1.1\r\nHost: h.example\r\n";
    const std::string out = "GET /p HTTP/1.1\r\nHost: h.example\r\n";
    struct HeaderCase {
        std::string name, headers, credentials, want;
    };
    const std::vector<HeaderCase> cases = {
        {"hop-by-hop headers",
         "Proxy-Authorization: Basic dTpw\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
         "Proxy-Authenticate: Basic\r\nAccept: */*\r\n",
         "", "Accept: */*\r\n"},
        {"end-to-end headers in their order",
         "Accept: */*\r\nX-B: 2\r\nX-A: 1\r\nTrailer: X-Sum\r\n", "",
         "Accept: */*\r\nX-B: 2\r\nX-A: 1\r\nTrailer: X-Sum\r\n"},
        {"the origin's Authorization when the login was in Proxy-Authorization",
         "Authorization: Bearer origin\r\nProxy-Authorization: Basic dTpw\r\n",
         "Proxy-Authorization", "Authorization: Bearer origin\r\n"},
        {"the Authorization that carried the login, every line of it",
         "Authorization: Basic Ym9iOlByMHh5LXB3\r\nX-Keep: 1\r\nauthorization: Basic eDp5\r\n",
         "Authorization", "X-Keep: 1\r\n"},
        {"no login asked: Authorization is the origin's",
         "Authorization: Basic Ym9iOlByMHh5LXB3\r\n", "",
         "Authorization: Basic Ym9iOlByMHh5LXB3\r\n"},
        {"names listed in Connection",
         "Connection: X-Hop, keep-alive\r\nConnection: x-other\r\nX-Hop: 1\r\nX-Other: 2\r\n"
         "X-Stay: 3\r\n",
         "", "X-Stay: 3\r\n"},
        {"framing headers stay whatever Connection lists",
         "Connection: Content-Length, Transfer-Encoding, Host\r\nContent-Length: 4\r\n"
         "Transfer-Encoding: chunked\r\n",
         "", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        const auto o = Parse({test::Bytes(line + c.headers + "\r\n")});
        ASSERT_TRUE(o.done) << c.name << " " << o.error;
        EXPECT_EQ(ForwardHead(o.request, c.credentials), out + c.want + "Connection: close\r\n\r\n")
            << c.name;
    }
}

// The header named by the login test is the one ForwardHead drops.
TEST(HttpHead, CredentialsHeaderIsNamed) {
    const auto check = [](std::string_view u, std::string_view p) { return u == "u" && p == "p"; };
    const auto basic = "Basic " + core::Base64Encode("u:p");
    const auto both = CheckProxyAuth(
        Head("Authorization: Bearer o\r\nProxy-Authorization: " + basic + "\r\n"), check);
    EXPECT_EQ(both.result, ProxyAuthResult::kOk);
    EXPECT_EQ(both.header, "Proxy-Authorization");
    const auto fallback = Head("Authorization: " + basic + "\r\n");
    const auto o = CheckProxyAuth(fallback, check);
    EXPECT_EQ(o.result, ProxyAuthResult::kOk);
    EXPECT_EQ(o.header, "Authorization");
    EXPECT_EQ(ForwardHead(fallback, o.header),
              "GET / HTTP/1.1\r\nHost: h.example\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace qvhub::proxy
