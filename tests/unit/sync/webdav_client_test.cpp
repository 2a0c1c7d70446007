#include "sync/webdav_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qvhub::sync {
namespace {

TEST(WebdavClientTest, CleanPaths) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"},
             {"/", "/"},
             {"//a.txt", "/a.txt"},
             {"copy//sub/", "/copy/sub"},
             {"\\copy\\a b&c.txt", "/copy/a b&c.txt"},
             {"/a/./b", "/a/./b"}}) {
        EXPECT_EQ(CleanDavPath(in), out) << in;
    }
}

TEST(WebdavClientTest, StreamOfALocalFile) {
    test::TempDir dir;
    const auto file = (dir / "f.bin").string();
    std::ofstream(file, std::ios::binary) << std::string(1234, 'x');
    auto s = GetStream(file);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->size, 1234u);

    const auto folder = dir.path().string();
    EXPECT_EQ(GetStream(folder).error().message,
              "Open " + folder + ": Path: '" + folder + "' is a directory");
    EXPECT_EQ(GetStream(folder + "/none").error().message,
              "stat " + folder + "/none: No such file or directory");
    // A pipe in a file's place is refused without blocking.
    const auto fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(GetStream(fifo).error().message, "Open " + fifo + ": not a regular file");
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        EXPECT_EQ(GetStream(file).error().message, "Open " + file + ": Permission denied");
    }
}

}  // namespace
}  // namespace qvhub::sync

#include "sync/dav_stat.h"

namespace qvhub::sync {
namespace {

std::string Reply(std::string_view props, std::string_view status = "HTTP/1.1 200 OK") {
    return std::string(R"(<?xml version="1.0"?><x:multistatus xmlns:x="DAV:"><x:response>)"
                       R"(<x:href>/copy/a%20b.txt</x:href><x:propstat><x:prop>)") +
           std::string(props) + "</x:prop><x:status>" + std::string(status) +
           "</x:status></x:propstat></x:response></x:multistatus>";
}

TEST(WebdavClientTest, StatReplies) {
    struct Case {
        std::string body;
        bool ok;
        bool isDir;
        std::int64_t size;
        std::int64_t modTime;
    };
    const std::vector<Case> cases = {
        {Reply("<x:resourcetype/><x:getcontentlength>1234</x:getcontentlength>"
               "<x:getlastmodified>Mon, 02 Jan 2006 15:04:05 GMT</x:getlastmodified>"),
         true, false, 1234, 1136214245},
        {Reply("<x:resourcetype><x:collection/></x:resourcetype>"), true, true, 0, 0},
        // Another prefix for the same namespace, and a property the server lacks.
        {R"(<multistatus xmlns="DAV:" xmlns:lp1="DAV:"><response><href>/c/</href>)"
         R"(<propstat><prop><lp1:resourcetype><collection/></lp1:resourcetype></prop>)"
         R"(<status>HTTP/1.1 200 OK</status></propstat><propstat><prop><getcontentlength/>)"
         R"(</prop><status>HTTP/1.1 404 Not Found</status></propstat></response></multistatus>)",
         true, true, 0, 0},
        {Reply("<x:getcontentlength>12</x:getcontentlength>", "HTTP/1.1 404 Not Found"), false,
         false, 0, 0},
        {Reply("<x:getcontentlength>-3</x:getcontentlength>"), false, false, 0, 0},
        {"<html>not xml", false, false, 0, 0},
        // Times the wall clock cannot hold are no time at all.
        {Reply("<x:getlastmodified>Fri, 01 Jan 1600 00:00:00 GMT</x:getlastmodified>"), true,
         false, 0, 0},
        {Reply("<x:getlastmodified>Sat, 01 Jan 2300 00:00:00 GMT</x:getlastmodified>"), true,
         false, 0, 0},
        {Reply("<x:getlastmodified>Sun, 31 Dec 2261 23:59:59 GMT</x:getlastmodified>"), true,
         false, 0, 9214646399},
    };
    for (const auto& c : cases) {
        auto f = ReadStatReply(c.body, "/copy/a b.txt");
        ASSERT_EQ(bool(f), c.ok) << c.body;
        if (!f) continue;
        EXPECT_EQ(f->IsDir(), c.isDir) << c.body;
        EXPECT_EQ(f->Size(), c.size) << c.body;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(f->ModTime().time_since_epoch())
                      .count(),
                  c.modTime)
            << c.body;
        EXPECT_EQ(f->Name(), "a b.txt");
    }
}

}  // namespace
}  // namespace qvhub::sync
