#include "webdav/xml_body.h"

#include <gtest/gtest.h>

#include "support/split_feed.h"

namespace qvhub::webdav {
namespace {

using namespace std::chrono_literals;

std::string NameText(const XmlName& n) { return n.space + " " + n.local; }

std::string Summary(const BodyResult<LockInfo>& r) {
    if (!r) return std::to_string(r.error().status) + " " + r.error().message;
    if (!r->present) return "refresh";
    return fmt::format("lock excl={} shared={} write={} owner={}", r->exclusive, r->shared,
                       r->write, r->ownerXML);
}

std::string Summary(const BodyResult<Propfind>& r) {
    if (!r) return std::to_string(r.error().status) + " " + r.error().message;
    std::string s;
    if (r->allprop) s += "allprop;";
    if (r->propname) s += "propname;";
    for (const auto& n : r->prop) s += "prop " + NameText(n) + ";";
    for (const auto& n : r->include) s += "include " + NameText(n) + ";";
    return s;
}

std::string Summary(const BodyResult<std::vector<Proppatch>>& r) {
    if (!r) return std::to_string(r.error().status) + " " + r.error().message;
    std::string s;
    for (const auto& p : r.value()) {
        s += p.remove ? "remove[" : "set[";
        for (const auto& prop : p.props)
            s += NameText(prop.name) + " lang=" + prop.lang + " =" + prop.innerXML + ";";
        s += "]";
    }
    return s;
}

// Reads the body whole, byte by byte and split at every point; all must agree.
template <class Reader>
std::string ReadEveryWay(const std::string& body) {
    std::string whole;
    {
        Reader r;
        auto put = r.Put(body);
        whole = put ? Summary(r.Finish()) : Summary(decltype(r.Finish())(std::unexpected(put.error())));
    }
    for (const auto& feeding : test::EveryFeeding(test::Bytes(body), 40)) {
        Reader r;
        std::optional<BodyError> err;
        for (auto chunk : feeding.chunks) {
            auto put = r.Put(chunk);
            if (!put) {
                err = put.error();
                break;
            }
            EXPECT_EQ(*put, chunk.size());
        }
        std::string got = err ? std::to_string(err->status) + " " + err->message
                              : Summary(r.Finish());
        // A syntax error may be found at another byte, but never another verdict.
        if (whole.starts_with("400 XML syntax error"))
            EXPECT_TRUE(got.starts_with("400 XML syntax error")) << feeding.name << ": " << got;
        else
            EXPECT_EQ(got, whole) << feeding.name;
        if (::testing::Test::HasFailure()) break;
    }
    return whole;
}

struct Case {
    const char* body;
    const char* want;  // the summary, or its beginning when it ends with "..."
};

void Check(const std::string& got, std::string_view want) {
    if (want.ends_with("..."))
        EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
    else
        EXPECT_EQ(got, want);
}

#define DAV_PROPFIND "<D:propfind xmlns:D=\"DAV:\">"

TEST(ReadPropfind, Bodies) {
    const Case cases[] = {
        {"", "allprop;"},
        {"  \r\n\t", "400 webdav: invalid propfind"},
        {DAV_PROPFIND "<D:allprop/></D:propfind>", "allprop;"},
        {DAV_PROPFIND "<D:propname/></D:propfind>", "propname;"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- a -->" DAV_PROPFIND
         "<?pi x?><!-- b --><D:prop>\n  <D:getetag/>\n  <y:color xmlns:y=\"urn:y\"/>"
         "<plain xmlns=\"\"/></D:prop></D:propfind>",
         "prop DAV: getetag;prop urn:y color;prop  plain;"},
        {"<x:propfind xmlns:x=\"DAV:\"><x:prop><x:displayname/></x:prop></x:propfind>",
         "prop DAV: displayname;"},
        {DAV_PROPFIND "<D:allprop/><D:include><D:supportedlock/></D:include></D:propfind>",
         "allprop;include DAV: supportedlock;"},
        {DAV_PROPFIND "<D:prop></D:prop></D:propfind>", "400 prop must not be empty"},
        {DAV_PROPFIND "<D:allprop/><D:include/></D:propfind>", "400 include must not be empty"},
        {DAV_PROPFIND "<D:prop><D:getetag>x</D:getetag></D:prop></D:propfind>",
         "400 unexpected token CharData"},
        {DAV_PROPFIND "<D:prop><D:getetag><D:x/></D:getetag></D:prop></D:propfind>",
         "400 unexpected token StartElement"},
        {DAV_PROPFIND "<D:allprop/><D:prop><D:getetag/></D:prop></D:propfind>",
         "400 webdav: invalid propfind"},
        {DAV_PROPFIND "<D:allprop/><D:propname/></D:propfind>", "400 webdav: invalid propfind"},
        {DAV_PROPFIND "<D:propname/><D:prop><D:getetag/></D:prop></D:propfind>",
         "400 webdav: invalid propfind"},
        {DAV_PROPFIND "<D:include><D:getetag/></D:include></D:propfind>",
         "400 webdav: invalid propfind"},
        {DAV_PROPFIND "</D:propfind>", "400 webdav: invalid propfind"},
        {DAV_PROPFIND "<D:other/></D:propfind>", "400 webdav: invalid propfind"},
        {"<propfind><allprop/></propfind>", "400 expected element <propfind>..."},
        {"<propfind xmlns=\"urn:x\"><allprop/></propfind>", "400 expected element <propfind>..."},
        {DAV_PROPFIND "<D:allprop/>", "400 XML syntax error..."},
        {DAV_PROPFIND "<D:allprop/></D:propfind><x/>", "400 XML syntax error..."},
        {"<!DOCTYPE D:propfind>" DAV_PROPFIND "<D:allprop/></D:propfind>",
         "400 webdav: document type declarations are not accepted"},
        {"<!DOCTYPE x [<!ENTITY e \"y\">]>" DAV_PROPFIND "<D:allprop/></D:propfind>",
         "400 webdav: document type declarations are not accepted"},
        {"not xml", "400 XML syntax error..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Check(ReadEveryWay<PropfindReader>(c.body), c.want);
    }
}

TEST(ReadLockInfo, Bodies) {
    const Case cases[] = {
        {"", "refresh"},
        {" ", "400 webdav: invalid lock info"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype><D:owner>\n  <D:href>http://me/&amp;</D:href>"
         "</D:owner></D:lockinfo>",
         "lock excl=true shared=false write=true owner=\n  <D:href>http://me/&amp;</D:href>"},
        {"<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype>"
         "<owner/></lockinfo>",
         "lock excl=true shared=false write=true owner="},
        {"<lockinfo xmlns=\"urn:any\"><lockscope><exclusive/></lockscope><locktype><write/>"
         "</locktype></lockinfo>",
         "lock excl=true shared=false write=true owner="},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype></D:lockinfo>",
         "501 webdav: unsupported lock info"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>",
         "501 webdav: unsupported lock info"},
        {"<D:other xmlns:D=\"DAV:\"/>", "400 expected element type <lockinfo>..."},
        {"<lockinfo>", "400 XML syntax error..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Check(ReadEveryWay<LockInfoReader>(c.body), c.want);
    }
}

#define DAV_UPDATE "<D:propertyupdate xmlns:D=\"DAV:\">"

TEST(ReadProppatch, Bodies) {
    const Case cases[] = {
        {"", "400 EOF"},
        {DAV_UPDATE "</D:propertyupdate>", ""},
        {DAV_UPDATE "<D:set><D:prop><D:getlastmodified>86400</D:getlastmodified>"
         "</D:prop></D:set><D:remove><D:prop><z:old xmlns:z=\"urn:z\"/></D:prop></D:remove>"
         "</D:propertyupdate>",
         "set[DAV: getlastmodified lang= =86400;]remove[urn:z old lang= =;]"},
        // a value keeps its namespaces declared inside it
        {"<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\" xmlns:q=\"urn:q\"><D:set>"
         "<D:prop xml:lang=\"de\"><z:color><z:red q:a=\"1&amp;\"/>t&lt;<!-- c --><plain/>"
         "</z:color><z:size xml:lang=\"en\">9</z:size></D:prop></D:set></D:propertyupdate>",
         "set[urn:z color lang=de =<red xmlns=\"urn:z\" xmlns:_ns1=\"urn:q\" _ns1:a=\"1&amp;\">"
         "</red>t&lt;<plain></plain>;urn:z size lang=en =9;]"},
        {"<D:propertyupdate xmlns:D=\"DAV:\" xmlns=\"urn:d\"><D:set><D:prop><v><plain xmlns=\"\"/>"
         "<w/></v></D:prop></D:set></D:propertyupdate>",
         "set[urn:d v lang= =<plain></plain><w xmlns=\"urn:d\"></w>;]"},
        {"<D:propertyupdate xmlns:D=\"DAV:\" xmlns=\"urn:d\"><D:set><D:prop><v><w><plain xmlns=\"\"/>"
         "</w></v></D:prop></D:set></D:propertyupdate>",
         "set[urn:d v lang= =<w xmlns=\"urn:d\"><plain xmlns=\"\"></plain></w>;]"},
        {DAV_UPDATE "<D:set><D:prop><z:x xmlns:z=\"urn:z\"><z:x>in</z:x>out</z:x></D:prop>"
         "</D:set></D:propertyupdate>",
         "set[urn:z x lang= =<x xmlns=\"urn:z\">in</x>out;]"},
        {DAV_UPDATE "<D:remove><D:prop><D:displayname>x</D:displayname></D:prop></D:remove>"
         "</D:propertyupdate>",
         "400 webdav: invalid proppatch"},
        {DAV_UPDATE "<D:other/></D:propertyupdate>", "400 webdav: invalid proppatch"},
        {DAV_UPDATE "<D:set><D:prop/></D:set></D:propertyupdate>",
         "400 prop must not be empty"},
        {"<D:propfind xmlns:D=\"DAV:\"/>", "400 expected element <propertyupdate>..."},
        {"<!DOCTYPE a [<!ENTITY big \"x\">]>" DAV_UPDATE "</D:propertyupdate>",
         "400 webdav: document type declarations are not accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Check(ReadEveryWay<ProppatchReader>(c.body), c.want);
    }
}

TEST(XmlBodies, AnOversizedBodyIsRefused) {
    PropfindReader r;
    std::string chunk(64 * 1024, ' ');
    ASSERT_TRUE(r.Put("<D:propfind xmlns:D=\"DAV:\">"));
    BodyResult<std::size_t> put = 0;
    for (int i = 0; i < 17 && put; ++i) put = r.Put(chunk);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), (BodyError{413, "webdav: request body too large"}));
    EXPECT_EQ(r.Finish().error().status, 413);

    // small in bytes, but too many elements to keep
    std::string many = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
    for (std::size_t i = 0; i < kMaxXmlTokens; ++i) many += "<a/>";
    many += "</D:prop></D:propfind>";
    ASSERT_LT(many.size(), kMaxXmlBody);
    EXPECT_EQ(ReadPropfind(many).error(), (BodyError{413, "webdav: request body too large"}));

    // few elements, nested too deeply
    const auto nested = [](std::size_t n) {
        std::string open = "<D:propfind xmlns:D=\"DAV:\">", close = "</D:propfind>";
        for (std::size_t i = 1; i < n; ++i) open += "<a>", close = "</a>" + close;
        return open + close;
    };
    const auto deepest = ReadPropfind(nested(kMaxXmlDepth));
    EXPECT_TRUE(deepest || deepest.error().message != "webdav: XML nested too deeply");
    EXPECT_EQ(ReadPropfind(nested(kMaxXmlDepth + 1)).error(),
              (BodyError{400, "webdav: XML nested too deeply"}));
    EXPECT_EQ(ReadLockInfo(nested(100000)).error().status, 400);
}

// Every body: nesting past the bound is refused, however it is fed; up to it is read.
TEST(XmlBodies, NestingIsBounded) {
    auto nested = [](std::size_t levels) {
        std::string body = DAV_UPDATE "<D:set><D:prop><z:v xmlns:z=\"urn:z\">";
        for (std::size_t i = 3; i < levels - 1; ++i) body += "<z:n>";
        for (std::size_t i = 3; i < levels - 1; ++i) body += "</z:n>";
        return body + "</z:v></D:prop></D:set></D:propertyupdate>";
    };
    EXPECT_TRUE(ReadProppatch(nested(kMaxXmlDepth)));
    Check(ReadEveryWay<ProppatchReader>(nested(kMaxXmlDepth + 1)), "400 webdav: XML nested too deeply");
    EXPECT_EQ(ReadProppatch(nested(30000)).error(), (BodyError{400, "webdav: XML nested too deeply"}));
    std::string lock = "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                       "<D:locktype><D:write/></D:locktype><D:owner>";
    std::string propfind = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
    for (std::size_t i = 0; i < kMaxXmlDepth; ++i) lock += "<a>", propfind += "<a>";
    EXPECT_EQ(ReadLockInfo(lock).error(), (BodyError{400, "webdav: XML nested too deeply"}));
    EXPECT_EQ(ReadPropfind(propfind).error(), (BodyError{400, "webdav: XML nested too deeply"}));
}

TEST(XmlBodies, ALockOwnerIsBounded) {
    auto body = [](std::size_t n) {
        return "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
               "<D:locktype><D:write/></D:locktype><D:owner>" +
               std::string(n, 'o') + "</D:owner></D:lockinfo>";
    };
    EXPECT_EQ(ReadLockInfo(body(kMaxLockOwner))->ownerXML.size(), kMaxLockOwner);
    EXPECT_EQ(ReadLockInfo(body(kMaxLockOwner + 1)).error(),
              (BodyError{413, "webdav: lock owner too large"}));
}

TEST(XmlWriters, LockDescriptionMatchesTheGoldenText) {
    LockDetails d;
    d.Root = "/Docs/a.txt";
    d.duration = 3600s + 500ms;
    d.OwnerXML = "<D:href>mailto:a&amp;b</D:href>";
    d.ZeroDepth = true;
    EXPECT_EQ(WriteLockInfo("1700000001", d),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
              "\t<D:locktype><D:write/></D:locktype>\n"
              "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
              "\t<D:depth>0</D:depth>\n"
              "\t<D:owner><D:href>mailto:a&amp;b</D:href></D:owner>\n"
              "\t<D:timeout>Second-3600</D:timeout>\n"
              "\t<D:locktoken><D:href>1700000001</D:href></D:locktoken>\n"
              "\t<D:lockroot><D:href>/Docs/a.txt</D:href></D:lockroot>\n"
              "</D:activelock></D:lockdiscovery></D:prop>");
    d.duration = kInfiniteTimeout;
    d.ZeroDepth = false;
    d.Root = "/a\tb";
    std::string text = WriteLockInfo("t&<1", d);
    EXPECT_NE(text.find("<D:depth>infinity</D:depth>"), std::string::npos);
    EXPECT_NE(text.find("<D:timeout>Second-0</D:timeout>"), std::string::npos);
    EXPECT_NE(text.find("<D:href>t&amp;&lt;1</D:href>"), std::string::npos);
    EXPECT_NE(text.find("<D:href>/a\tb</D:href>"), std::string::npos);  // nothing to escape
}

TEST(XmlWriters, Escaping) {
    EXPECT_EQ(Escape("plain text\t"), "plain text\t");
    EXPECT_EQ(Escape("a&b\t'\""), "a&amp;b&#x9;&#39;&#34;");
    EXPECT_EQ(EscapeText("\xff<\x01\xc3\xa9"), "\xEF\xBF\xBD&lt;\xEF\xBF\xBD\xc3\xa9");
}

struct Collected {
    std::vector<std::string> chunks;
    int starts = 0;
    int status = 0;
    std::string type;
    MultistatusSink Sink() {
        return MultistatusSink{
            [this](int s, std::string_view t) {
                ++starts;
                status = s;
                type = std::string(t);
            },
            [this](std::string_view b) -> Status {
                chunks.emplace_back(b);
                return {};
            }};
    }
};

TEST(Multistatus, EachResponseReachesTheSinkBeforeTheNextExists) {
    Collected out;
    MultistatusWriter w(out.Sink(), [](const std::string& root) {
        EXPECT_EQ(root, "/srv/share");
        return std::pair<std::uint64_t, std::uint64_t>{1000, 400};
    });
    Response first;
    first.href = {"/a b&c"};
    first.propstat.push_back(XmlPropstat{
        {Property{{"DAV:", "getetag"}, "", "\"1a\""},
         Property{{"urn:z", "color"}, "en", "<red xmlns=\"urn:z\"></red>"}},
        "HTTP/1.1 200 OK", std::nullopt, ""});
    first.propstat.push_back(XmlPropstat{
        {Property{{"DAV:", "quota-used-bytes"}, "", ""},
         Property{{"DAV:", "quota-available-bytes"}, "", ""}, Property{{"", "bare"}, "", ""}},
        "HTTP/1.1 404 Not Found", std::nullopt, ""});
    ASSERT_TRUE(w.Write(first, "/srv/share"));
    ASSERT_EQ(out.chunks.size(), 1u);
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.status, 207);
    EXPECT_EQ(out.type, "text/xml; charset=utf-8");
    EXPECT_EQ(out.chunks[0],
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">"
              "<D:response><D:href>/a b&amp;c</D:href>"
              "<D:propstat><D:prop><D:getetag>\"1a\"</D:getetag>"
              "<ns0:color xmlns:ns0=\"urn:z\" xml:lang=\"en\"><red xmlns=\"urn:z\"></red>"
              "</ns0:color></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
              "<D:propstat><D:prop><D:quota-used-bytes>600</D:quota-used-bytes>"
              "<D:quota-available-bytes>400</D:quota-available-bytes><bare></bare></D:prop>"
              "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>");

    Response second;
    second.href = {"/x", "/y"};
    second.status = "HTTP/1.1 423 Locked";
    second.errorXML = "<D:lock-token-submitted/>";
    second.responseDescription = "held";
    ASSERT_TRUE(w.Write(second, "/srv/share"));
    ASSERT_EQ(out.chunks.size(), 2u);
    EXPECT_EQ(out.chunks[1],
              "<D:response><D:href>/x</D:href><D:href>/y</D:href>"
              "<D:status>HTTP/1.1 423 Locked</D:status><D:error><D:lock-token-submitted/>"
              "</D:error><D:responsedescription>held</D:responsedescription></D:response>");
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(out.chunks.back(), "</D:multistatus>");
    EXPECT_EQ(out.starts, 1);
}

TEST(Multistatus, InvalidResponsesAreNeverWritten) {
    Collected out;
    MultistatusWriter w(out.Sink(), nullptr);
    XmlPropstat ps{{}, "HTTP/1.1 200 OK", std::nullopt, ""};
    const Response bad[] = {
        Response{},                                          // no href
        Response{{"/a"}, {}, "", std::nullopt, ""},          // neither propstat nor status
        Response{{"/a"}, {ps}, "HTTP/1.1 200 OK", std::nullopt, ""},  // both
        Response{{"/a", "/b"}, {ps}, "HTTP/1.1 200 OK", std::nullopt, ""},
        Response{{"/a", "/b"}, {}, "", std::nullopt, ""},
    };
    for (const auto& r : bad) {
        auto st = w.Write(r, "/");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "webdav: invalid response");
    }
    ASSERT_TRUE(w.Close());
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(out.starts, 0);
}

TEST(Multistatus, QuotaOfUnreadableVolumesStaysEmpty) {
    Collected out;
    MultistatusWriter w(out.Sink(), [](const std::string&) {
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    });
    Response r;
    r.href = {"/"};
    r.propstat.push_back(XmlPropstat{{Property{{"DAV:", "quota-available-bytes"}, "", ""}},
                                     "HTTP/1.1 404 Not Found", std::nullopt, ""});
    ASSERT_TRUE(w.Write(r, "/"));
    EXPECT_NE(out.chunks[0].find("<D:quota-available-bytes></D:quota-available-bytes>"),
              std::string::npos);
}

}  // namespace
}  // namespace qvhub::webdav
