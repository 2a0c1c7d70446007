#include "webdav/properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"
#include "webdav/disk_space.h"
#include "platform/disk.h"

namespace qvhub::webdav {
namespace {

namespace fs = std::filesystem;

XmlName Dav(const char* local) { return XmlName{"DAV:", local}; }

std::vector<std::string> Locals(const Propstat& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps.props) out.push_back(p.name.local);
    return out;
}

std::string ValueOf(const std::vector<Propstat>& groups, const char* local) {
    for (const auto& g : groups)
        for (const auto& p : g.props)
            if (p.name.local == local && g.status == 200) return p.innerXML;
    return "<missing>";
}

class PropsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "Docs" / "sub");
        Write("Docs/a.txt", "0123456789");
        Write("Docs/notes", "%PDF-1.7 rest");
        Write("Docs/empty", "");
        Write("Docs/page", "  <html><body>x</body></html>");
        Write("Docs/r.docx", "PK\x03\x04");
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(tmp / name, std::ios::binary) << text;
    }
    test::TempDir tmp;
};

TEST_F(PropsTest, AFolderHasNoLengthTypeOrTag) {
    Dir dir((tmp / "Docs").string());
    auto r = Props(dir, "sub",
                   {Dav("getcontentlength"), Dav("displayname"), Dav("getcontenttype"),
                    Dav("getlastmodified"), Dav("getetag")},
                   "/sub", "");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].status, 200);
    EXPECT_EQ(Locals((*r)[0]), (std::vector<std::string>{"displayname", "getlastmodified"}));
    EXPECT_EQ((*r)[1].status, 404);
    EXPECT_EQ(Locals((*r)[1]),
              (std::vector<std::string>{"getcontentlength", "getcontenttype", "getetag"}));
    for (const char* name : {"sub", "a.txt"}) {
        auto none = Props(dir, name, {Dav("creationdate"), Dav("lockdiscovery")}, "/x", "");
        ASSERT_EQ(none->size(), 1u);
        EXPECT_EQ((*none)[0].status, 404);
    }
    auto empty = Props(dir, "a.txt", {}, "/a.txt", "");
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0].status, 200);
    EXPECT_TRUE((*empty)[0].props.empty());
    EXPECT_TRUE(IsNotExist(Props(dir, "none", {}, "/none", "").error()));
}

TEST_F(PropsTest, AllPropertiesOfAFileAndOfAFolder) {
    Dir dir((tmp / "Docs").string());
    auto names = [&](const char* name) {
        auto r = Allprop(dir, name, {}, "/x", "");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->size(), 1u);
        auto l = Locals((*r)[0]);
        return std::set<std::string>(l.begin(), l.end());
    };
    EXPECT_EQ(names("a.txt"),
              (std::set<std::string>{"resourcetype", "displayname", "getcontentlength",
                                     "getlastmodified", "getcontenttype", "getetag",
                                     "supportedlock"}));
    EXPECT_EQ(names("sub"), (std::set<std::string>{"resourcetype", "displayname",
                                                   "getlastmodified", "supportedlock"}));
    auto withInclude = Allprop(dir, "sub", {Dav("getetag"), XmlName{"urn:x", "y"}}, "/x", "");
    ASSERT_EQ(withInclude->size(), 2u);
    EXPECT_EQ(Locals((*withInclude)[1]), (std::vector<std::string>{"getetag", "y"}));
}

TEST_F(PropsTest, Values) {
    Dir dir((tmp / "Docs").string());
    ASSERT_TRUE(dir.UpdateFile("a.txt", 1));
    auto all = [&](const char* name) { return *Allprop(dir, name, {}, "/x", ""); };
    auto file = all("a.txt");
    EXPECT_EQ(ValueOf(file, "getetag"), "\"3b9aca00a\"");
    EXPECT_EQ(ValueOf(file, "getcontentlength"), "10");
    EXPECT_EQ(ValueOf(file, "getlastmodified"), "Thu, 01 Jan 1970 00:00:01 GMT");
    EXPECT_EQ(ValueOf(file, "getcontenttype"), "text/plain; charset=utf-8");
    EXPECT_EQ(ValueOf(file, "resourcetype"), "");
    EXPECT_EQ(ValueOf(file, "displayname"), "a.txt");
    EXPECT_EQ(ValueOf(file, "supportedlock"),
              "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
              "<D:locktype><D:write/></D:locktype></D:lockentry>");
    EXPECT_EQ(ValueOf(all("sub"), "resourcetype"), "<D:collection xmlns:D=\"DAV:\"/>");
    EXPECT_EQ(ValueOf(all(""), "displayname"), "");
    EXPECT_EQ(ValueOf(all("notes"), "getcontenttype"), "application/pdf");
    EXPECT_EQ(ValueOf(all("empty"), "getcontenttype"), "text/plain; charset=utf-8");
    EXPECT_EQ(ValueOf(all("page"), "getcontenttype"), "text/html; charset=utf-8");
    EXPECT_EQ(ValueOf(all("r.docx"), "getcontenttype"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST_F(PropsTest, TheTopOfAShareShowsItsOwnNames) {
    fs::create_directories(tmp / "drive_c");
    Dir dir("/C:|" + (tmp / "Docs").string() + "<Work>|", {{'C', (tmp / "drive_c").string()}});
    auto name = [&](const std::string& n, const std::string& label) {
        return ValueOf(*Props(dir, n, {Dav("displayname")}, "/", label), "displayname");
    };
    EXPECT_EQ(name("", ""), "");
    EXPECT_EQ(name("C", ""), "C");
    EXPECT_EQ(name("Docs", "(Work)"), "Docs(Work)");
    EXPECT_EQ(name("Docs/sub", ""), "Docs/sub");
    // elsewhere the name is the file's own
    EXPECT_EQ(ValueOf(*Props(dir, "Docs/sub", {Dav("displayname")}, "/Docs/sub", ""),
                      "displayname"),
              "sub");
}

TEST_F(PropsTest, PatchSetsOnlyTheModificationTime) {
    Dir dir((tmp / "Docs").string());
    auto set = [](std::vector<Property> props) {
        return std::vector<Proppatch>{Proppatch{false, std::move(props)}};
    };
    auto r = Patch(dir, "a.txt", set({{Dav("getlastmodified"), "", "86400"},
                                      {Dav("displayname"), "", "x"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].status, 200);
    EXPECT_EQ((*r)[0].props.size(), 2u);
    EXPECT_EQ(dir.Stat("a.txt")->modTimeNs, 86400LL * 1'000'000'000);

    r = Patch(dir, "a.txt", set({{Dav("getlastmodified"), "", "Thu, 01 Jan 1970 00:00:01 GMT"}}));
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].status, 403);
    EXPECT_EQ((*r)[0].xmlError, "");
    EXPECT_EQ(dir.Stat("a.txt")->modTimeNs, 86400LL * 1'000'000'000);

    r = Patch(dir, "a.txt", set({{XmlName{"urn:x", "color"}, "", "red"},
                                 {Dav("displayname"), "", "x"}}));
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].status, 403);
    EXPECT_EQ((*r)[0].xmlError, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>");
    EXPECT_EQ(Locals((*r)[0]), std::vector<std::string>{"displayname"});
    EXPECT_EQ((*r)[1].status, 424);
    EXPECT_EQ(Locals((*r)[1]), std::vector<std::string>{"color"});
    EXPECT_EQ((*r)[1].props[0].innerXML, "");  // names only

    r = Patch(dir, "a.txt", {Proppatch{true, {{XmlName{"urn:x", "color"}, "", ""}}}});
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].status, 403);
    EXPECT_EQ((*r)[0].xmlError, "");

    EXPECT_TRUE(IsNotExist(Patch(dir, "none", set({{Dav("getlastmodified"), "", "5"}}))
                               .error()));
}

TEST(Sniff, FirstBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        const char* type;
    };
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello\n", "text/plain; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\n <!DOCTYPE html>", "text/html; charset=utf-8"},
        {"<p>x", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xff\xd8\xff\xe0", "image/jpeg"},
        {"GIF89a", "image/gif"},
        {"PK\x03\x04rest", "application/zip"},
        {"\x1f\x8b\x08\x00", "application/x-gzip"},
        {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
        {"\x00\x01\x02\x03"s, "application/octet-stream"},
        {"\xef\xbb\xbfx", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
    EXPECT_EQ(TypeByExtension("a/b.PDF"), "application/pdf");
    EXPECT_EQ(TypeByExtension("a.b/c"), "");
    EXPECT_EQ(TypeByExtension("x.odt"), "application/vnd.oasis.opendocument.text");
}

TEST(EscapeXML, OnlyTextsWithOtherCharactersAreEscaped) {
    EXPECT_EQ(EscapeXML("My File_1+2,3-4.5/6"), "My File_1+2,3-4.5/6");
    EXPECT_EQ(EscapeXML("a&b <c>"), "a&amp;b &lt;c&gt;");
    EXPECT_EQ(EscapeXML("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(DiskSpace, EachVolumeCountsOnce) {
    test::TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    auto one = platform::GetDiskSpace(tmp.path().string());
    ASSERT_TRUE(one);
    auto single = GetTotalDiskSpace((tmp / "a").string());
    EXPECT_EQ(single.total, one->total);
    EXPECT_NEAR(static_cast<double>(single.free), static_cast<double>(one->free), 64.0 * (1 << 20));

    std::string both = "/" + (tmp / "a").string() + "|" + (tmp / "b").string() + "<L>|";
    EXPECT_EQ(GetTotalDiskSpace(both).total, one->total);

    DriveMap drives{{'C', (tmp / "a").string()}, {'D', (tmp / "b").string()}};
    EXPECT_EQ(GetTotalDiskSpace("/C:|D:|Q:|", drives).total, one->total);
    EXPECT_EQ(GetTotalDiskSpace("D:/", drives).total, one->total);

    struct stat a{}, b{};
    if (::stat("/dev/shm", &b) == 0 && ::stat(tmp.path().c_str(), &a) == 0 && a.st_dev != b.st_dev) {
        auto shm = platform::GetDiskSpace("/dev/shm");
        EXPECT_EQ(GetTotalDiskSpace(both + "/dev/shm|").total, one->total + shm->total);
    }
    EXPECT_EQ(GetTotalDiskSpace("relative/dir").total, 0u);
    EXPECT_EQ(GetTotalDiskSpace("/Q:|" + (tmp / "gone").string() + "|").total, 0u);
    EXPECT_GT(GetTotalDiskSpace("/").total, 0u);  // "/" is a volume of its own here
    EXPECT_FALSE(GetDiskSpaceInfo("/nonexistent/dir").has_value());
}

}  // namespace
}  // namespace qvhub::webdav
