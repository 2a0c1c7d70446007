#include "files/file_list.h"

#include <gtest/gtest.h>

namespace qvhub::files {
namespace {

TEST(FileList, BreadcrumbStartsBelowTheRoot) {
    struct Case {
        const char* path;
        const char* root;
        std::vector<PreDirInfo> want;
    } cases[] = {
        {"/srv/work/a/b",
         "/srv/work",
         {{"/srv/work/a/", "/a", "a"}, {"/srv/work/a/b/", "/a/b", "b"}}},
        {"/srv/work", "/srv/work", {}},
        {"/srv/work/a//b/",
         "/srv/work",
         {{"/srv/work/a/", "/a", "a"}, {"/srv/work/a/b/", "/a/b", "b"}}},
        {"/srv/x", "/", {{"/srv/", "/srv", "srv"}, {"/srv/x/", "/srv/x", "x"}}},
        // Several roots: the granted folder itself is the first step shown.
        {"/srv/work/a",
         "/srv/work|/home/photos",
         {{"/srv/work/", "/work", "work"}, {"/srv/work/a/", "/work/a", "a"}}},
        {"/srv/work|/home/photos", "/srv/work|/home/photos", {}},
        {"/", "/", {}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Breadcrumb(k.path, k.root), k.want) << k.path << " under " << k.root;
}

TEST(FileList, PrevPathSortCodeAndPage) {
    for (auto [path, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/srv/work/a", "/srv/work"}, {"/srv", "/"}, {"/", "/"}, {"/srv/a/", "/srv/a"}})
        EXPECT_EQ(PrevPath(path), want) << path;
    for (auto [sort, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"1", "1"}, {"6", "6"}, {"7", "0"}, {"0", "0"}, {"", "0"}, {"11", "0"}, {"a", "0"}})
        EXPECT_EQ(SortCode(sort), want) << sort;
    for (auto [page, want] :
         std::initializer_list<std::pair<const char*, int>>{{"1", 20},
                                                            {"2", 40},
                                                            {"0", 0},
                                                            {"-1", 0},
                                                            {"abc", 0},
                                                            {"", 0},
                                                            {"2x", 0},
                                                            {"99999999999999", 2147483640}})
        EXPECT_EQ(PageLimit(page), want) << page;
}

}  // namespace
}  // namespace qvhub::files
