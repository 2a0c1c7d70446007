#include "files/name_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Paths(const SearchResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows)
        out.push_back(row.Path);
    return out;
}

SearchOptions Limit(int hits, std::int64_t entries = 1'000'000) {
    SearchOptions o;
    o.maxHits = [hits] { return hits; };
    o.maxEntries = entries;
    return o;
}

// kw-root/ holding hidden and system names, nested folders and a link to a folder.
class SearchTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = (tmp_ / "kw-root").string();
        for (const char* d : {"b/kw-deep", "a", "c", "Kw-upper", "linked/kw-inside"})
            fs::create_directories(root_ + "/" + d);
        for (const char* f : {"a/kw1.txt", "a/.kw-hidden", "a/$kw", "b/kw-deep/kw.jpg",
                              "b/pagefile-kw.sys", "c/plain", "linked/kw-inside/kw-x"})
            std::ofstream(root_ + "/" + f) << "12345";
        fs::create_directory_symlink(root_ + "/linked", root_ + "/c/kw-link");
    }
    std::string R(const std::string& rel) const { return root_ + "/" + rel; }

    test::TempDir tmp_;
    std::string root_;
};

TEST_F(SearchTree, DepthFirstInByteOrder) {
    auto r = FindFiles(root_, "kw", Limit(100));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "success");
    // The start folder first, as the search path with "/"; case counts; hidden names are
    // found; the link is listed but not entered.
    EXPECT_EQ(Paths(r), (std::vector<std::string>{
                            root_ + "/", R("a/$kw"), R("a/.kw-hidden"), R("a/kw1.txt"),
                            R("b/kw-deep"), R("b/kw-deep/kw.jpg"), R("b/pagefile-kw.sys"),
                            R("c/kw-link"), R("linked/kw-inside"), R("linked/kw-inside/kw-x")}));
    const auto& start = r.rows[0];
    EXPECT_EQ(start.Name, "kw-root");
    EXPECT_EQ(start.PrevName, root_);
    EXPECT_TRUE(start.IsDir);
    const auto& jpg = r.rows[5];
    EXPECT_EQ(jpg.Name, "kw.jpg");
    EXPECT_EQ(jpg.PrevName, R("b/kw-deep"));
    EXPECT_TRUE(jpg.IsPic);
    EXPECT_EQ(jpg.Size, "5");
    EXPECT_EQ(jpg.RealSize, 5);
    EXPECT_EQ(jpg.AbsPath, "");
    EXPECT_FALSE(jpg.ModTime.empty());
    EXPECT_TRUE(r.rows[7].IsDir);  // the link, followed for its status

    EXPECT_EQ(Paths(FindFiles(root_, "Kw", Limit(100))), std::vector<std::string>{R("Kw-upper")});
    EXPECT_EQ(FindFiles(root_, "none", Limit(100)).rows.size(), 0u);
}

TEST_F(SearchTree, HitLimitAndBounds) {
    // Ten matches: a limit of ten is complete, nine is not.
    auto all = FindFiles(root_, "kw", Limit(10));
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.rows.size(), 10u);
    auto nine = FindFiles(root_, "kw", Limit(9));
    EXPECT_EQ(nine.code, 1);
    auto first = Paths(all);
    first.pop_back();
    EXPECT_EQ(Paths(nine), first);
    auto zero = FindFiles(root_, "kw", Limit(0));
    EXPECT_EQ(zero.code, 1);
    EXPECT_TRUE(zero.rows.empty());
    EXPECT_EQ(FindFiles(root_, "none", Limit(0)).code, 0);

    // The limit is asked at every hit.
    int asked = 0;
    SearchOptions o;
    o.maxHits = [&] { return ++asked < 3 ? 100 : 0; };
    EXPECT_EQ(FindFiles(root_, "kw", o).rows.size(), 2u);

    // A bound on the entries visited ends the search as incomplete.
    auto bounded = FindFiles(root_, "kw", Limit(100, 4));
    EXPECT_EQ(bounded.code, 1);
    EXPECT_LT(bounded.rows.size(), 10u);

    EXPECT_EQ(FindFiles("", "kw").code, -1);
    EXPECT_EQ(FindFiles("", "kw").message, "path undefine");
    auto missing = FindFiles(R("missing"), "kw", Limit(100));
    EXPECT_EQ(missing.code, 0);
    EXPECT_TRUE(missing.rows.empty());
}

TEST(SearchFromRoot, PseudoFileSystemsAreListedButNotEntered) {
    // Every name matches the empty keyword; a bound keeps the walk short, and is reached.
    auto r = FindFiles("/", "", Limit(1'000'000, 10'000));
    EXPECT_EQ(r.code, 1);
    for (const auto& row : r.rows)
        for (const char* pseudo : {"/proc/", "/sys/", "/dev/"})
            EXPECT_FALSE(row.Path.starts_with(pseudo)) << row.Path;
    EXPECT_EQ(r.rows.front().Path, "/");

    // Whether the walk from "/" reaches /proc within the bound depends on what sorts before
    // it on this machine; below /dev the terminal file system is always one step away.
    auto dev = FindFiles("/dev", "", Limit(1'000'000, 10'000));
    bool sawPts = false;
    for (const auto& row : dev.rows) {
        sawPts = sawPts || row.Path == "/dev/pts";
        EXPECT_FALSE(row.Path.starts_with("/dev/pts/")) << row.Path;
    }
    EXPECT_TRUE(sawPts);
}

}  // namespace
}  // namespace qvhub::files
