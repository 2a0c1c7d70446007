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
