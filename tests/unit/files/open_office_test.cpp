#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "core/crypto.h"
#include "files/inline_file.h"
#include "files/office.h"
#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

TEST(OpenFile, ExtensionsAndActiveTypes) {
    struct Case {
        std::string_view path, ext;
    } exts[] = {{"/a/README", "null"}, {"/a/a.tar.GZ", "gz"}, {"/a/name.", ""},
                {"/a.b/c", "null"},    {"x.Docx", "docx"},    {"/d/.profile", "profile"}};
    for (const auto& c : exts)
        EXPECT_EQ(FileExt(c.path), c.ext) << c.path;

    for (std::string_view t :
         {"text/html; charset=utf-8", "image/svg+xml", "text/xml; charset=utf-8", "application/xml",
          "text/javascript; charset=utf-8", "application/xhtml+xml", "Text/HTML",
          "application/rss+xml"})
        EXPECT_TRUE(IsActiveType(t)) << t;
    for (std::string_view t : {"text/plain; charset=utf-8", "image/png", "application/pdf",
                               "video/mp4", "application/json", "application/octet-stream", ""})
        EXPECT_FALSE(IsActiveType(t)) << t;
}

TEST(Office, DocumentKindsAndListTest) {
    struct Case {
        std::string_view ext, type;
    } kinds[] = {{"docx", "word"}, {"txt", "word"}, {"html", "word"},  {"et", "cell"},
                 {"xlsx", "cell"}, {"ods", "cell"}, {"pptx", "slide"}, {"sxi", "slide"},
                 {"pdf", "pdf"},   {"djvu", "pdf"}, {"png", ""},       {"null", ""},
                 {"", ""},         {"DOCX", ""}};
    for (const auto& c : kinds)
        EXPECT_EQ(DocumentType(c.ext), c.type) << c.ext;
    // A substring test on the whole text, not on its items.
    EXPECT_TRUE(ListedIn("fods", "ods"));
    EXPECT_TRUE(ListedIn("docx", "doc"));
    EXPECT_TRUE(ListedIn("doc,docx,ppt", "ppt"));
    EXPECT_FALSE(ListedIn("doc,docx", "pdf"));
    EXPECT_FALSE(ListedIn("", "doc"));
}

TEST(Office, DocumentKeyFollowsTheModificationTime) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2024-05-01 10:20:30 UTC
    const struct timespec whole { 1714558830, 0 };
    const struct timespec half { 1714558830, 500000000 };
    EXPECT_EQ(DocumentKey("/d/a.docx", whole),
              core::Md5Hex("/d/a.docx:2024-05-01 10:20:30 +0000 UTC"));
    EXPECT_EQ(DocumentKey("/d/a.docx", half),
              core::Md5Hex("/d/a.docx:2024-05-01 10:20:30.5 +0000 UTC"));
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    EXPECT_EQ(DocumentKey("/d/a.docx", {1714558830, 123}),
              core::Md5Hex("/d/a.docx:2024-05-01 18:20:30.000000123 +0800 CST"));
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(DocumentKey("/d/a.docx", whole).size(), 32u);
    EXPECT_NE(DocumentKey("/d/a.docx", whole), DocumentKey("/d/b.docx", whole));
}

TEST(Office, GrantsHaveATokenEachAndTheOldestGo) {
    OfficeGrantTable table(3);
    const auto t1 = table.Grant("/d/a.docx", true);
    const auto t2 = table.Grant("/d/a.docx", false);
    EXPECT_EQ(t1.size(), 32u);
    EXPECT_NE(t1, t2);
    // A later page for the same path does not take the earlier page's rights.
    EXPECT_TRUE(table.Find(t1)->edit);
    EXPECT_FALSE(table.Find(t2)->edit);
    EXPECT_EQ(table.Find(t2)->path, "/d/a.docx");
    EXPECT_FALSE(table.Find(""));
    EXPECT_FALSE(table.Find(t1.substr(0, 31)));
    table.Grant("/d/b.xlsx", true);
    table.Grant("/d/c.xlsx", true);
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_FALSE(table.Find(t1));
    EXPECT_TRUE(table.Find(t2));
}

TEST(Office, SaveCallbackBody) {
    auto ok = ParseOnlineOffice(
        R"({"key":"k1","status":2,"url":"http://d/x","users":["u"],"actions":[{"type":0,"userid":"u"}],"other":1})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((std::tuple{ok->Key, ok->Status, ok->Url, ok->Users.size(), ok->Actions.size()}),
              (std::tuple{std::string("k1"), std::int64_t(2), std::string("http://d/x"), 1u, 1u}));
    EXPECT_EQ(ok->Actions[0].Userid, "u");
    auto sparse = ParseOnlineOffice(R"({"status":4,"url":null})");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->Status, 4);
    for (std::string_view bad :
         {"", "not json", "[1]", R"({"status":"2"})", R"({"url":5})", R"({"users":"u"})",
          R"({"actions":[{"type":"x"}]})", R"({"actions":{"type":1}})",
          // Numbers that no 64-bit status holds, kinds nothing here reads.
          R"({"status":1e300})", R"({"status":-1e300})", R"({"status":2.5})",
          R"({"status":9223372036854775808})", R"({"status":true})", R"({"key":5})",
          R"({"key":{}})", R"({"users":[1]})", R"({"users":[null]})", R"({"actions":[5]})",
          R"({"actions":["x"]})", R"({"actions":[{"type":1e30}]})", R"({"actions":[{"userid":[]}]})",
          R"({"status":2,"url":"http://d/x","actions":[{"type":0},{"type":"0"}]})"})
        EXPECT_FALSE(ParseOnlineOffice(bad)) << bad;
}

TEST(Office, SavedDocumentsComeOnlyFromTheDocumentServer) {
    const std::string office = "http://127.0.0.1:8080/web-apps/apps/api/documents/api.js";
    for (std::string_view url : {"http://127.0.0.1:8080/cache/files/a.docx?md5=x",
                                 "https://127.0.0.1/cache/b", "HTTP://127.0.0.1:9000/c"})
        EXPECT_TRUE(CheckFetchUrl(url, office)) << url;
    for (std::string_view url :
         {"http://localhost:8080/cache/a", "http://10.0.0.1/x", "file:///etc/passwd",
          "ftp://127.0.0.1/x", "http://127.0.0.1:8080@evil.example/x", "", "/cache/a",
          "gopher://127.0.0.1:8080/x"})
        EXPECT_FALSE(CheckFetchUrl(url, office)) << url;
    EXPECT_FALSE(CheckFetchUrl("http://127.0.0.1/x", ""));
}

TEST(Office, ReplacingContentKeepsModeAndLinks) {
    test::TempDir dir;
    const auto file = dir / "a.txt";
    std::ofstream(file) << "old";
    fs::permissions(file, fs::perms(0640));
    fs::create_symlink("a.txt", dir / "link.txt");
    ASSERT_TRUE(ReplaceFileContent((dir / "link.txt").string(), "new text"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    std::ifstream in(file);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "new text");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(ReplaceFileContent((dir / "missing").string(), "x"));
    EXPECT_FALSE(ReplaceFileContent(dir.path().string(), "x"));
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace qvhub::files
