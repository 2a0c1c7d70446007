#include "web/form.h"

#include <gtest/gtest.h>

#include "support/multipart_outcome.h"
#include "support/split_feed.h"

namespace qvhub::web {
namespace {

TEST(Form, QueryAndPercentDecoding) {
    auto q = ParseQuery("a=1&b=x+y%21&a=2&&bad=%zz&c&d=%E4%B8%AD");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].value, "1");
    EXPECT_EQ(q[1].value, "x y!");
    EXPECT_EQ(q[2].value, "2");
    EXPECT_EQ(q[3].name, "c");
    EXPECT_EQ(q[3].value, "");
    EXPECT_EQ(q[4].value, "中");
    EXPECT_EQ(PercentDecode("/a%2Fb+c", false), "/a/b+c");
    EXPECT_EQ(PercentDecode("%4", false), std::nullopt);
    EXPECT_EQ(PercentDecode("%", false), std::nullopt);

    // A value escaped for a query comes back whole, whatever it holds.
    const std::string odd = "a b&c=d+e/中%?#";
    EXPECT_EQ(QueryEscape(odd), "a%20b%26c%3Dd%2Be%2F%E4%B8%AD%25%3F%23");
    q = ParseQuery("x=" + QueryEscape(odd) + "&y=1");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].value, odd);
}

TEST(Form, HeaderParameters) {
    const std::string cd = R"(form-data; name="file"; filename="a \"b\"; c.txt")";
    EXPECT_EQ(HeaderParam(cd, "name"), "file");
    EXPECT_EQ(HeaderParam(cd, "filename"), "a \"b\"; c.txt");
    EXPECT_EQ(HeaderParam("multipart/form-data; boundary=xyz", "Boundary"), "xyz");
    EXPECT_EQ(HeaderParam("text/plain", "charset"), std::nullopt);
    EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=1"), "multipart/form-data");
}

struct Collected {
    std::vector<std::pair<Fields, std::string>> parts;
};

MultipartParser::Callbacks Collect(Collected& out) {
    return {
        .partBegin = [&out](const Fields& h) -> Status {
            out.parts.push_back({h, ""});
            return {};
        },
        .partData = [&out](std::string_view d) -> Status {
            out.parts.back().second.append(d);
            return {};
        },
        .partEnd = []() -> Status { return {}; },
    };
}

constexpr char kRaw[] =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"text\"\r\n"
    "\r\n"
    "hello\r\n--XyZ- not yet\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n\r\nbinary\0data\r\n"
    "--XyZ--\r\n"
    "epilogue";
const std::string kBody(kRaw, sizeof kRaw - 1);

TEST(Form, MultipartGivesTheSamePartsForAnySplitOfTheBody) {
    const std::string& body = kBody;
    for (std::size_t piece :
         {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), body.size()}) {
        Collected got;
        MultipartParser p("XyZ", Collect(got));
        for (std::size_t i = 0; i < body.size(); i += piece)
            ASSERT_TRUE(p.Feed(std::string_view(body).substr(i, piece))) << piece;
        ASSERT_TRUE(p.Finish()) << piece;
        ASSERT_EQ(got.parts.size(), 2u) << piece;
        EXPECT_EQ(got.parts[0].second, "hello\r\n--XyZ- not yet");
        EXPECT_EQ(got.parts[1].first.size(), 2u);
        EXPECT_EQ(got.parts[1].second, std::string("\r\n\r\nbinary\0data", 15));
    }
}

TEST(Form, MultipartRefusesBrokenBodies) {
    {
        Collected got;
        MultipartParser p("b", Collect(got));
        ASSERT_TRUE(p.Feed("--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue"));
        EXPECT_FALSE(p.Finish());  // no closing boundary
    }
    {
        Collected got;
        MultipartParser p("b", Collect(got));
        EXPECT_FALSE(p.Feed("--b\r\n" + std::string(MultipartParser::kMaxHeaderBytes + 10, 'h')));
    }
    {
        Collected got;
        MultipartParser p("b", Collect(got));
        EXPECT_FALSE(p.Feed("--b\r\nno colon here\r\n\r\n"));
    }
}

// Every body gives the same parts, or the same error, at every split of its bytes.
TEST(Form, MultipartOutcomeDoesNotDependOnTheSplit) {
    const std::string part = "Content-Disposition: form-data; name=\"username\"\r\n\r\nadmin";
    const std::string pad(MultipartParser::kMaxBoundaryPadding, ' ');
    const std::string header(MultipartParser::kMaxHeaderBytes - 4, 'h');
    struct Case {
        std::string body;
        std::string expect;  // the whole body's outcome
    } cases[] = {
        // A preamble line that holds "--B" in its middle is no boundary, wherever a read ends.
        {"XX--B\r\n" + part + "\r\n--B--\r\n", "done"},
        {"preamble\r\nXX--B\r\n\r\n--B\r\n" + part + "\r\n--B--",
         "part|Content-Disposition:form-data; name=\"username\"\nadmin\nend\ndone"},
        {"--B\r\n" + part + "\r\n--B--", "part|Content-Disposition:form-data; name=\"username\"\nadmin\nend\ndone"},
        // Padding after a boundary: up to the limit, and one blank more.
        {"--B" + pad + "\r\n" + part + "\r\n--B--",
         "part|Content-Disposition:form-data; name=\"username\"\nadmin\nend\ndone"},
        {"--B" + pad + " \r\n" + part + "\r\n--B--", "error: multipart: malformed boundary line"},
        {"--B\r\n" + part + "\r\n--B" + pad + " \r\n--B--",
         "part|Content-Disposition:form-data; name=\"username\"\nadmin\r\n--B" + pad +
             " \nend\ndone"},
        {"--B x\r\n", "error: multipart: malformed boundary line"},
        {"--B-x", "error: multipart: malformed boundary line"},
        {"--B\r", "error: multipart: NextPart: EOF"},
        // A part header block exactly at its limit, and one byte over.
        {"--B\r\nX:" + header + "\r\n\r\n\r\n--B--", "part|X:" + header + "\n\nend\ndone"},
        {"--B\r\nX:" + header + "h\r\n\r\n\r\n--B--",
         "error: multipart: part header too large"},
    };
    for (const auto& k : cases) {
        const auto bytes = test::Bytes(k.body);
        EXPECT_EQ(test::MultipartOutcome("B", {bytes}), k.expect) << k.body.substr(0, 80);
        for (const auto& f : test::EveryFeeding(bytes, 64))
            ASSERT_EQ(test::MultipartOutcome("B", f.chunks), k.expect)
                << f.name << ": " << k.body.substr(0, 80);
    }
}

}  // namespace
}  // namespace qvhub::web
