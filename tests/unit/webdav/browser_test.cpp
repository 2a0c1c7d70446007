#include "webdav/browser.h"
#include "webdav/browser_transfer.h"

#include <gtest/gtest.h>

#include <map>

namespace qvhub::webdav {
namespace {

DavEntry File(std::string name, std::int64_t size = 1, std::int64_t t = 0) {
    return DavEntry{std::move(name), false, size, t};
}
DavEntry Dir(std::string name, std::int64_t t = 0) { return DavEntry{std::move(name), true, 0, t}; }

std::string Names(const std::vector<files::FileInfo>& rows) {
    std::string s;
    for (const auto& r : rows) s += r.Name + (r.IsDir ? "/" : "") + " ";
    return s;
}

TEST(WebdavBrowser, ArrangesRowsBySortKindAndHiddenNames) {
    const std::vector<DavEntry> entries = {
        File("b.txt", 30, 3), Dir("zdir", 1), File("a.mp4", 10, 2), Dir("adir", 4),
        Dir("$RECYCLE.BIN"),  Dir(".git"),    File("pagefile.sys"),   File("Pagefile.sys", 5, 1)};
    struct Case {
        std::string sort, kind, sortName, rows;
    };
    for (const auto& c : std::vector<Case>{
             {"0", "all", "none", "zdir/ adir/ b.txt a.mp4 Pagefile.sys "},
             {"7", "all", "none", "zdir/ adir/ b.txt a.mp4 Pagefile.sys "},
             {"1", "all", "name asc", "adir/ zdir/ a.mp4 b.txt Pagefile.sys "},
             {"2", "all", "name desc", "zdir/ adir/ Pagefile.sys b.txt a.mp4 "},
             {"4", "all", "size desc", "b.txt a.mp4 Pagefile.sys adir/ zdir/ "},
             {"3", "file", "size asc", "Pagefile.sys a.mp4 b.txt "},
             {"6", "folder", "time desc", "adir/ zdir/ "},
             {"1", "FILE", "name asc", "adir/ zdir/ a.mp4 b.txt Pagefile.sys "},
         }) {
        auto info = ArrangeEntries(entries, "/docs", c.sort, c.kind);
        EXPECT_EQ(info.sortName, c.sortName) << c.sort;
        EXPECT_EQ(Names(info.rows), c.rows) << c.sort << " " << c.kind;
    }
}

TEST(WebdavBrowser, RowFields) {
    const std::string n26(26, 'x'), n27(27, 'y');
    auto rows = ArrangeEntries({File(n26), File(n27 + ".txt", 1536, 0)}, "/", "0", "all").rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ShortName, n26);
    EXPECT_EQ(rows[0].Path, "/" + n26);
    EXPECT_EQ(rows[1].ShortName, std::string(19, 'y') + "...");
    EXPECT_TRUE(rows[1].IsTxt);
    EXPECT_EQ(rows[1].RealSize, 1536);
    // The zero time shown in UTC+8.
    EXPECT_EQ(rows[1].ModTime, "1970-01-01 08:00:00");
    auto video = RowOf(File("m.mp4", 1, 1'700'000'000), "/a");
    EXPECT_EQ(video.Path, "/a/m.mp4");
    EXPECT_TRUE(video.IsVideo);
    EXPECT_EQ(video.ModTime, "2023-11-15 06:13:20");
}

TEST(WebdavBrowser, PagesOfTwentyRows) {
    struct Case {
        std::optional<std::string> page;
        bool api;
        std::size_t rows, offset, count;
        bool more;
        std::int64_t next;
    };
    for (const auto& c : std::vector<Case>{
             {"3", false, 45, 40, 5, false, 4},
             {"0", false, 45, 0, 20, true, 2},
             {"-2", true, 45, 0, 20, true, 2},
             {"abc", true, 45, 0, 20, true, 2},
             {"9", false, 45, 45, 0, false, 10},
             {"99999999999999999999", false, 45, 0, 20, true, 2},
             {"9223372036854775807", false, 45, 45, 0, false, 9223372036854775807},
             {std::nullopt, true, 45, 0, 45, false, 2},
             {std::nullopt, false, 45, 0, 20, true, 2},
             {std::nullopt, false, 0, 0, 0, false, 2},
         }) {
        auto p = PageOf(c.page ? std::optional<std::string_view>(*c.page) : std::nullopt, c.api, c.rows);
        const std::string name = c.page.value_or("none") + (c.api ? " api" : "");
        EXPECT_EQ(p.offset, c.offset) << name;
        EXPECT_EQ(p.count, c.count) << name;
        EXPECT_EQ(p.morePage, c.more) << name;
        EXPECT_EQ(p.nextPage, c.next) << name;
    }
}

TEST(WebdavBrowser, PathsBreadcrumbAndEscapes) {
    EXPECT_EQ(NormaliseBrowserPath("\\docs\\\\x"), "/docs/x");
    EXPECT_EQ(NormaliseBrowserPath("///a"), "//a");
    EXPECT_EQ(DavPrevPath("/docs/2024"), "/docs");
    EXPECT_EQ(DavPrevPath("/a"), "/");
    EXPECT_EQ(DavPrevPath("/"), "/");
    auto crumbs = DavBreadcrumb("/a/b");
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0], (files::PreDirInfo{"/a/", "", "a"}));
    EXPECT_EQ(crumbs[1], (files::PreDirInfo{"/a/b/", "", "b"}));
    EXPECT_TRUE(DavBreadcrumb("/").empty());
    EXPECT_EQ(EscapePath("/a b/%2e%2e/中?#"), "/a%20b/%252e%252e/%E4%B8%AD%3F%23");
    EXPECT_EQ(Disposition("attachment", "a\"b\r\n.txt"),
              "attachment; filename=\"a_b__.txt\"; filename*=UTF-8''a%22b%0D%0A.txt");
}

TEST(WebdavBrowser, PlaybackRanges) {
    struct Case {
        const char* header;
        std::optional<std::pair<std::int64_t, std::int64_t>> range;
    };
    for (const auto& c : std::vector<Case>{{"bytes=0-", {{0, 999}}},
                                           {"bytes=100-5000", {{100, 999}}},
                                           {"bytes=-500", {{0, 500}}},
                                           {"items=0-10", std::nullopt},
                                           {"bytes=0-10,20-30", {{0, 999}}},
                                           {"bytes=5", std::nullopt},
                                           {"bytes=x-7", {{0, 7}}}}) {
        auto r = PlaybackRange(c.header, 1000);
        ASSERT_EQ(r.has_value(), c.range.has_value()) << c.header;
        if (r) {
            EXPECT_EQ(std::pair(r->first, r->last), *c.range) << c.header;
        }
    }
}

TEST(WebdavBrowser, ListenerChoice) {
    core::DavData dav;
    dav.Protocol = "https";
    dav.Port = 8443;
    dav.Protocol2 = "http";
    dav.Port2 = 8080;
    dav.WebProtocol = true;
    auto c = ChooseListener(dav, false, true);
    EXPECT_FALSE(c.running);
    EXPECT_EQ(c.wanted, "https");
    dav.WebProtocol = false;
    c = ChooseListener(dav, false, true);
    EXPECT_TRUE(c.running);
    EXPECT_EQ(c.base, "http://127.0.0.166:8080/");
}

TEST(WebdavBrowser, NameSearch) {
    std::map<std::string, std::vector<DavEntry>> tree = {
        {"/", {Dir("a"), Dir(".git"), Dir("proc"), File("key0")}},
        {"/a", {Dir("b"), File("nokey")}},
        {"/a/b", {File("key1"), File("key2")}},
        {"/.git", {File("key-hidden")}},
        {"/proc", {File("key-proc")}},
    };
    int reads = 0;
    ReadDirFn readDir = [&](std::string_view folder) -> Result<std::vector<DavEntry>> {
        ++reads;
        auto it = tree.find(std::string(folder));
        if (it == tree.end()) return Fail("ReadDir {}: 404", folder);
        return it->second;
    };
    auto all = FindFiles(readDir, "/", "key", 0, true);
    EXPECT_EQ(all.message, "搜索完成");
    ASSERT_EQ(all.count, 4);
    EXPECT_EQ(all.rows[0].Path, "/a/b/key1");
    EXPECT_EQ(all.rows[0].PrevName, "/a/b");
    EXPECT_EQ(all.rows[2].Path, "/a/nokey");
    EXPECT_EQ(all.rows[3].Path, "/key0");
    // Not a whole-machine account: its own /proc is searched.
    EXPECT_EQ(FindFiles(readDir, "/", "key", 0, false).count, 5);

    auto capped = FindFiles(readDir, "/", "key", 2, true);
    EXPECT_EQ(capped.count, 2);
    EXPECT_EQ(capped.message, "超过2个对象，只显示前2个对象，请缩小搜索范围");
    EXPECT_EQ(FindFiles(readDir, "/", "zzz", 100, true).message, "未搜索结果");
    EXPECT_EQ(FindFiles(readDir, "/missing", "k", 100, true).message,
              "ReadDir /missing error: ReadDir /missing: 404");
}

// The text editor takes text only: a NUL or another control byte would come back six
// times larger in its reply.
TEST(WebdavBrowser, TheEditorTakesTextOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain\ttext\r\nmore\f", true},
        {"中文 UTF-8", true},
        {std::string("a\0b", 3), false},
        {std::string(1 << 10, '\0'), false},
        {"bell\a", false},
        {"esc\x1b[0m", false},
        {"del\x7f", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(LooksLikeText(text), ok) << text;
}

}  // namespace
}  // namespace qvhub::webdav
