#include "webdav/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "web/engine.h"

namespace qvhub::webdav {
namespace {

namespace fs = std::filesystem;

class NoBody : public web::BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

TEST(DavUrls, DestinationsAndTagsParse) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:8910/a%20b/c?x#y", true, "127.0.0.1:8910", "/a b/c"},
        {"https://user@host/x", true, "host", "/x"},
        {"/just/a%2Fpath", true, "", "/just/a/path"},
        {"http://host", true, "host", ""},
        {"host/x", false, "", ""},
        {"://host/x", false, "", ""},
        {"/a b", false, "", ""},
        {"/bad%zz", false, "", ""},
        {"/nul%00", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = ParseUrl(c.text);
        ASSERT_EQ(url.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
    }
    EXPECT_EQ(EscapeHrefPath("/data(Work)/a b%.txt"), "/data%28Work%29/a%20b%25.txt");
    EXPECT_EQ(StatusText(207), "Multi-Status");
    EXPECT_EQ(StatusText(423), "Locked");
    EXPECT_EQ(StatusText(404), "Not Found");
}

// The top of a multi-root lists each entry under its shown name with the label.
TEST(DavPropfind, LabelledEntryOfAMultiRoot) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "data" / "inner");
    std::ofstream(tmp.path() / "data" / "a.txt") << "abc";
    Handler h(std::make_shared<Dir>("/" + (tmp.path() / "data").string() + "<Work>|"),
              std::shared_ptr<LockSystem>(NewMemLS()), "/");
    web::Engine engine;
    web::Context c(engine, std::make_shared<NoBody>(), "/tmp");
    c.request.method = "PROPFIND";
    c.request.path = "/";
    c.request.headers = {{"Depth", "1"}};
    h.ServeHTTP(c);
    EXPECT_EQ(c.reply.status, 207);
    EXPECT_NE(c.reply.body.find("<D:href>/data%28Work%29/</D:href>"), std::string::npos)
        << c.reply.body;
    EXPECT_NE(c.reply.body.find("<D:displayname>data(Work)</D:displayname>"), std::string::npos)
        << c.reply.body;
}

}  // namespace
}  // namespace qvhub::webdav
