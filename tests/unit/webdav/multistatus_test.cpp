#include "webdav/multistatus.h"

#include <gtest/gtest.h>

#include "support/split_feed.h"

namespace qvhub::webdav {
namespace {

std::string Summary(const DavResponse& r) {
    std::string s = r.href;
    if (r.status) s += " status=" + std::to_string(r.status);
    for (const auto& ps : r.propstat) {
        s += " [" + std::to_string(ps.status);
        const auto& p = ps.props;
        if (p.displayName) s += " name=" + *p.displayName;
        if (p.collection) s += " dir";
        if (p.contentLength) s += " len=" + *p.contentLength;
        if (p.lastModified) s += " mod=" + *p.lastModified;
        if (p.contentType) s += " type=" + *p.contentType;
        if (p.etag) s += " etag=" + *p.etag;
        for (const auto& [k, v] : p.other) s += " " + k + "=" + v;
        s += "]";
    }
    return s;
}

// Feeds the reply every way; every feeding must give the same summary.
std::string ReadEveryWay(const std::string& body, std::size_t threeWay = 0) {
    std::optional<std::string> first;
    for (const auto& feeding : test::EveryFeeding(test::Bytes(body), threeWay)) {
        std::string out;
        MultistatusReader reader([&](DavResponse&& r) -> Status {
            out += Summary(r) + ";";
            return {};
        });
        bool ok = true;
        for (auto chunk : feeding.chunks) {
            auto put = reader.Put(chunk);
            if (!put) {
                out = "error: " + put.error().message;
                ok = false;
                break;
            }
        }
        if (ok)
            if (auto fin = reader.Finish(); !fin) out = "error: " + fin.error().message;
        if (!first) first = out;
        EXPECT_EQ(out, *first) << feeding.name;
        if (out != *first) break;
    }
    return *first;
}

const char* kListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:"><D:response><D:href>/docs/</D:href><D:propstat><D:prop>
<D:displayname>docs</D:displayname><D:resourcetype><D:collection/></D:resourcetype>
<D:getlastmodified>Mon, 02 Jan 2006 15:04:05 GMT</D:getlastmodified></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/docs/a%20b.txt</D:href><D:propstat><D:prop><D:displayname>a b.txt</D:displayname>
<D:resourcetype/><D:getcontentlength>1000</D:getcontentlength><D:getcontenttype>text/plain</D:getcontenttype>
<D:getetag>"e1"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
<D:propstat><D:prop><D:quota-used-bytes/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
</D:response></D:multistatus>)";

TEST(MultistatusReader, ReadsRepliesOfEveryShape) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    std::vector<Case> cases = {
        {"listing", kListing,
         "/docs/ [200 name=docs dir mod=Mon, 02 Jan 2006 15:04:05 GMT];"
         "/docs/a%20b.txt [200 name=a b.txt len=1000 type=text/plain etag=\"e1\"] [404 quota-used-bytes=];"},
        {"default namespace, full URL href",
         R"(<multistatus xmlns="DAV:"><response><href>https://h:5/x/y</href><propstat><prop><getcontentlength> 7 </getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)",
         "https://h:5/x/y [200 len=7];"},
        {"other prefix, foreign property",
         R"(<lp1:multistatus xmlns:lp1="DAV:" xmlns:z="urn:z"><lp1:response><lp1:href>/a</lp1:href><lp1:propstat><lp1:prop><z:color><z:v>red</z:v></z:color><lp1:resourcetype><lp1:collection/></lp1:resourcetype></lp1:prop><lp1:status>HTTP/1.1 200 OK</lp1:status></lp1:propstat></lp1:response></lp1:multistatus>)",
         "/a [200 dir color=red];"},
        {"response status without propstat",
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/gone</D:href><D:href>/second</D:href><D:status>HTTP/1.1 423 Locked</D:status></D:response></D:multistatus>)",
         "/gone status=423;"},
        {"unknown elements skipped, empty multistatus",
         R"(<D:multistatus xmlns:D="DAV:"><D:responsedescription>x</D:responsedescription><D:other><D:response/></D:other></D:multistatus>)",
         ""},
        {"malformed", R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:response>)",
         "error: multistatus: XML syntax error on line 1: mismatched tag"},
        {"truncated", R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href></D:response>)",
         "error: multistatus: XML syntax error on line 1: no element found"},
        {"unbound prefix", R"(<D:multistatus><D:response/></D:multistatus>)",
         "error: multistatus: XML syntax error on line 1: unbound prefix"},
        {"wrong root", R"(<html><body>hello</body></html>)",
         "error: multistatus: the root is not multistatus"},
        {"empty", "", "error: multistatus: XML syntax error on line 1: no element found"},
        {"response without href",
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:status>HTTP/1.1 200 OK</D:status></D:response></D:multistatus>)",
         "error: multistatus: a response without href"},
        {"entity declaration",
         R"(<!DOCTYPE m [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><m>&b;</m>)",
         "error: multistatus: document type declarations are not accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadEveryWay(c.body, 0), c.want) << c.name;
}

TEST(MultistatusReader, RefusesHostileSizes) {
    std::string deep = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href><D:propstat><D:prop>)";
    for (int i = 0; i < 100; ++i) deep += "<D:x>";
    EXPECT_EQ(ReadMultistatus(deep).error().message, "multistatus: elements nested too deep");

    std::string longText = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>)" +
                           std::string(70 * 1024, 'a') + "</D:href></D:response></D:multistatus>";
    EXPECT_EQ(ReadMultistatus(longText).error().message, "multistatus: element text too long");
    // Text outside collected elements is not kept, so it is not bounded either.
    std::string ignored = R"(<D:multistatus xmlns:D="DAV:"><D:x>)" + std::string(200 * 1024, 'b') +
                          "</D:x></D:multistatus>";
    EXPECT_TRUE(ReadMultistatus(ignored).has_value());

    std::string manyPropstats = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href>)";
    for (int i = 0; i < 17; ++i) manyPropstats += "<D:propstat/>";
    EXPECT_EQ(ReadMultistatus(manyPropstats).error().message, "multistatus: too many propstat elements");

    MultistatusLimits small;
    small.maxBody = 10;
    EXPECT_EQ(ReadMultistatus(kListing, small).error().message, "multistatus: reply too large");
}

TEST(MultistatusReader, StreamsManyResponsesAndStopsOnCallerError) {
    // 20,000 responses read in 4 KiB pieces; each is handed over, none is kept.
    const std::string one =
        R"(<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)";
    std::size_t seen = 0;
    MultistatusReader reader([&](DavResponse&& r) -> Status {
        if (r.Ok() && r.Ok()->contentLength == "1") ++seen;
        return {};
    });
    ASSERT_TRUE(reader.Put(std::string_view(R"(<D:multistatus xmlns:D="DAV:">)")));
    std::string piece;
    for (int i = 0; i < 20000; ++i) {
        piece += one;
        if (piece.size() > 4096) {
            ASSERT_TRUE(reader.Put(piece));
            piece.clear();
        }
    }
    piece += "</D:multistatus>";
    ASSERT_TRUE(reader.Put(piece));
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(seen, 20000u);
    EXPECT_EQ(reader.Responses(), 20000u);

    int calls = 0;
    MultistatusReader stopping([&](DavResponse&&) -> Status {
        ++calls;
        return Fail("enough");
    });
    auto put = stopping.Put(std::string_view(kListing));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, "enough");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(stopping.Put(std::string_view("x")));
}

TEST(MultistatusReader, StatusLinesAndHrefs) {
    struct Line {
        const char* text;
        int code;
    };
    for (auto [text, code] : std::vector<Line>{{"HTTP/1.1 200 OK", 200},
                                               {"  HTTP/1.1 404 Not Found\n", 404},
                                               {"HTTP/1.1 207", 207},
                                               {"HTTP/1.1 2000 x", 0},
                                               {"HTTP/1.1 abc", 0},
                                               {"200 OK", 0},
                                               {"", 0}})
        EXPECT_EQ(ParseStatusLine(text), code) << text;

    struct Href {
        const char* href;
        std::optional<std::string> path;
    };
    for (const auto& [href, path] : std::vector<Href>{
             {"/a%20b/c.txt", "/a b/c.txt"},
             {"http://127.0.0.166:5/x/%E4%B8%AD", "/x/\xE4\xB8\xAD"},
             {"https://host", "/"},
             {"/a?q=1", "/a"},
             {"/a%2fb", "/a/b"},
             {"/bad%2", std::nullopt},
             {"/bad%zz", std::nullopt},
             {"/nul%00", std::nullopt}})
        EXPECT_EQ(HrefPath(href), path) << href;
}

}  // namespace
}  // namespace qvhub::webdav
