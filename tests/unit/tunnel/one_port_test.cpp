#include "tunnel/one_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvhub::tunnel {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OnePort, TlsRecordTest) {
    const struct {
        std::vector<std::uint8_t> bytes;
        bool tls;
    } cases[] = {
        {{22, 3, 1, 0}, false},           // fewer than 5 bytes
        {{22, 3, 4, 0, 0}, true},         // TLS 1.3 in the record version
        {{22, 3, 0, 0, 0}, true},         // SSL 3.0 still counts as a handshake record
        {{22, 3, 1, 0xff, 0xff}, true},   // the length is not looked at
        {{22, 3, 5, 0, 0}, false},
        {{22, 2, 0, 0, 0}, false},
        {{23, 3, 3, 0, 0}, false},        // application data
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsTLSHandshake(c.bytes), c.tls) << int(c.bytes.size());
}

TEST(OnePort, MethodNamesAreMatchedByteForByte) {
    for (const char* s : {"GET /", "POST /", "PUT /", "DELETE /", "HEAD /", "OPTIONS *",
                          "PATCH /", "CONNECT a:1", "TRACE /"})
        EXPECT_TRUE(StartsWithHttpMethod(Bytes(s))) << s;
    for (const char* s : {"get /", "GE", "PROPFIND /", "\x16\x03\x01", ""})
        EXPECT_FALSE(StartsWithHttpMethod(Bytes(s))) << s;
}

TEST(OnePort, HeadParsing) {
    const struct {
        const char* chunk;
        const char* url;  // nullptr: a parse failure
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "/x"},
        {"GET /x HTTP/1.1\r\nHost: a\r\n", nullptr},  // the head's end is missing
        {"GET /file-list?a=1 HTTP/1.1\r\nHost: a\r\n\r\n", "/file-list?a=1"},
        {"GET http://h:1/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "http://h:1/p?q"},
        {"POST /upload/a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "/upload/a"},
        {"GET /a%20b HTTP/1.1\r\n\r\n", "/a%20b"},  // as received
        {"GET", nullptr},
        {"GET  HTTP/1.1\r\n\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = HandleHTTPAndGetURL(Bytes(c.chunk));
        if (c.url) {
            ASSERT_TRUE(r) << c.chunk << ": " << r.error().message;
            EXPECT_EQ(*r, c.url);
        } else {
            EXPECT_FALSE(r) << c.chunk;
        }
    }
}

TEST(OnePort, BlockedPaths) {
    const struct {
        const char* url;
        const char* blocked;  // nullptr: passes
    } cases[] = {
        {"/file-list", "/file-list"},
        {"/file-list/", "/file-list"},
        {"/upload/a/b", "/upload"},
        {"/qvdav", "/qvdav"},
        {"/file-management/x", "/file-management"},
        {"/download-file", "/download-file"},
        {"/file-listing", nullptr},
        {"/uploads", nullptr},
        {"/file-list?x=1", nullptr},  // a query passes: the sign-in is the protection
        {"/", nullptr},
    };
    for (const auto& c : cases) {
        const auto b = BlockedPath(c.url);
        if (c.blocked) {
            ASSERT_TRUE(b) << c.url;
            EXPECT_EQ(*b, c.blocked);
        } else {
            EXPECT_FALSE(b) << c.url;
        }
    }
    EXPECT_EQ(BlockRefusal("/file-list"),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
              "Request blocked: /file-list not allowed\r\n");
}

TEST(OnePort, QueryValuesAreMaskedAndTheUrlCompleted) {
    const std::pair<const char*, const char*> masks[] = {
        {"/a", "/a"},
        {"/a?", "/a?"},
        {"/login?name=admin&token=abc123", "/login?name=*****&token=******"},
        {"/a?flag&x=", "/a?flag&x="},
        {"/a?x=1#frag", "/a?x=*#frag"},
    };
    for (const auto& [in, out] : masks) EXPECT_EQ(MaskQuery(in), out) << in;
    EXPECT_EQ(BuildFullURL("/a?b=1", "example:8443", "https"), "https://example:8443/a?b=1");
    EXPECT_EQ(BuildFullURL("http://h/x", "example", "https"), "http://h/x");
}

TEST(OnePort, VersionNames) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {769, "TLS 1.0"}, {770, "TLS 1.1"}, {771, "TLS 1.2"}, {772, "TLS 1.3"},
        {768, "Unknown (768)"}, {0, "Unknown (0)"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(TlsVersionToString(v), text);
}

}  // namespace
}  // namespace qvhub::tunnel
