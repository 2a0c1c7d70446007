#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/random.h"
#include "support/temp_dir.h"

namespace qvhub::platform {
namespace {

TEST(WriteFileAtomic, ReplacesContentWithExactModeAndNoLeftovers) {
    test::TempDir dir;
    const auto file = dir / "a.cfg";
    ASSERT_TRUE(WriteFileAtomic(file, "first", 0600));
    ASSERT_TRUE(WriteFileAtomic(file, std::string(100000, 'x'), 0600));
    EXPECT_EQ(ReadFileLimited(file, 1 << 20).value(), std::string(100000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FailureKeepsOldContent) {
    test::TempDir dir;
    const auto file = dir / "sub";
    std::filesystem::create_directory(file);  // a folder cannot be replaced by a file
    std::filesystem::create_directory(file / "inside");  // a non-empty one, so the rename fails
    EXPECT_FALSE(WriteFileAtomic(file, "x"));
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // The failed rename leaves no temporary file beside the target.
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
    EXPECT_FALSE(WriteFileAtomic(dir / "missing/dir/file", "x"));
}

TEST(ReadFileLimited, RefusesLargerFiles) {
    test::TempDir dir;
    const auto file = dir / "big";
    std::ofstream(file) << std::string(2048, 'b');
    EXPECT_EQ(ReadFileLimited(file, 2048)->size(), 2048u);
    auto r = ReadFileLimited(file, 2047);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("larger than"), std::string::npos);
    EXPECT_FALSE(ReadFileLimited(dir / "none", 10).has_value());
}

TEST(Random, BelowStaysInBoundAndHexHasLength) {
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(RandomBelow(62), 62u);
    EXPECT_EQ(RandomBelow(1), 0u);
    EXPECT_EQ(RandomHex(8).size(), 16u);
}

}  // namespace
}  // namespace qvhub::platform
