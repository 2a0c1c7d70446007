#include "files/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, std::size_t size) {
    std::ofstream(p) << std::string(size, 'x');
}

void SetMtime(const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> Names(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& r : l.rows)
        out.push_back(r.Name);
    return out;
}

Listing List(const fs::path& dir, std::string sort = "0", int limit = 0, std::string object = "all",
             std::string catalog = "") {
    ListOptions o;
    o.sort = std::move(sort);
    o.limit = limit;
    o.object = std::move(object);
    o.catalog = std::move(catalog);
    return FilesGet(dir.string(), o);
}

TEST(Listing, HiddenNamesAreNeitherListedNorCounted) {
    test::TempDir tmp;
    const auto d = tmp / "d";
    for (const char* n : {".git", "$RECYCLE.BIN", "System Volume Information", "Config.Msi",
                          "system volume information", "kept"})
        fs::create_directories(d / n);
    for (const char* n : {"pagefile.sys", "hiberfil.sys", "swapfile.sys", "BOOTNXT",
                          "DumpStack.log.tmp", "bootmgr", ".env", "Pagefile.sys"})
        WriteFile(d / n, 1);
    const auto l = List(d);
    ASSERT_EQ(l.code, 0);
    EXPECT_EQ(Names(l),
              (std::vector<std::string>{"kept", "system volume information", "Pagefile.sys"}));
    EXPECT_EQ(GetDirObjectNum(d.string(), ""), 3);
    EXPECT_EQ(GetDirObjectNum(d.string(), "folder"), 2);
    EXPECT_EQ(List(tmp.path(), "0", 5).rows.at(0).Size, "3项");
}

TEST(Listing, SortOrders) {
    test::TempDir tmp;
    const auto d = tmp / "d";
    fs::create_directories(d);
    WriteFile(d / "b", 10);
    WriteFile(d / "c", 5);
    WriteFile(d / "a", 5);
    WriteFile(d / "B", 7);
    WriteFile(d / "Zeta", 1);
    WriteFile(d / "alpha", 2);
    for (const char* n : {"a", "b", "c", "B", "Zeta", "alpha"})
        SetMtime(d / n, 1'700'000'000);
    SetMtime(d / "Zeta", 1'600'000'000);
    struct Case {
        const char* sort;
        std::vector<std::string> want;
    } cases[] = {
        {"0", {"B", "Zeta", "a", "alpha", "b", "c"}}, {"9", {"B", "Zeta", "a", "alpha", "b", "c"}},
        {"", {"B", "Zeta", "a", "alpha", "b", "c"}},  {"1", {"a", "alpha", "B", "b", "c", "Zeta"}},
        {"2", {"Zeta", "c", "B", "b", "alpha", "a"}}, {"3", {"Zeta", "alpha", "a", "c", "B", "b"}},
        {"4", {"b", "B", "a", "c", "alpha", "Zeta"}}, {"5", {"Zeta", "B", "a", "alpha", "b", "c"}},
        {"6", {"B", "a", "alpha", "b", "c", "Zeta"}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Names(List(d, k.sort)), k.want) << "sort " << k.sort;
}

TEST(Listing, FoldersFirstLimitsAndCounts) {
    test::TempDir tmp;
    auto make = [&](const std::string& name, int folders, int files) {
        const auto d = tmp / name;
        for (int i = 0; i < folders; ++i)
            fs::create_directories(d / ("f" + std::to_string(100 + i)) / "inner");
        for (int i = 0; i < files; ++i)
            WriteFile(d / ("a" + std::to_string(100 + i)), 1);
        return d;
    };
    const auto many = make("many", 25, 10);
    const auto few = make("few", 5, 30);

    auto l = List(many, "0", 20);
    ASSERT_EQ(l.rows.size(), 20u);
    for (const auto& r : l.rows) {
        EXPECT_TRUE(r.IsDir);
        EXPECT_EQ(r.Size, "1项");
    }
    l = List(few, "0", 20);
    ASSERT_EQ(l.rows.size(), 20u);
    EXPECT_EQ(l.rows[4].Name, "f104");
    EXPECT_EQ(l.rows[5].Name, "a100");  // the first files after the folders
    EXPECT_EQ(l.rows[19].Name, "a114");

    l = List(few);  // no limit: every row, folders without their counts
    ASSERT_EQ(l.rows.size(), 35u);
    EXPECT_EQ(l.rows[0].Size, "0B");
    EXPECT_EQ(l.rows[0].Path, few.string() + "/f100");
    EXPECT_EQ(l.rows[0].AbsPath, "/f100");

    EXPECT_EQ(Names(List(few, "0", 0, "folder")).size(), 5u);
    EXPECT_EQ(Names(List(few, "0", 0, "file")).size(), 30u);
    l = List(few, "0", 0, "file", "folder");
    EXPECT_EQ(l.code, 0);
    EXPECT_TRUE(l.rows.empty());
    EXPECT_EQ(List(tmp.path(), "0", 3, "all", "folder").rows.at(0).Size, "5项");
}

TEST(Listing, RowFields) {
    test::TempDir tmp;
    const auto d = tmp / "d";
    fs::create_directories(d / "sub");
    WriteFile(d / "photo.JPG", 1536);
    WriteFile(d / "x.jpeg", 1);
    WriteFile(d / "notes.txt", 3);
    WriteFile(d / "noext", 3);
    fs::create_symlink("nowhere", d / "broken");
    fs::create_directory_symlink("sub", d / "to-sub");
    ListOptions o;
    o.absPath = "/shown";
    const auto l = FilesGet(d.string() + "/", o);
    ASSERT_EQ(l.code, 0);
    // Links followed: a link to a folder is a folder row; a broken link is left out.
    EXPECT_EQ(Names(l), (std::vector<std::string>{"sub", "to-sub", "noext", "notes.txt",
                                                  "photo.JPG", "x.jpeg"}));
    const auto& photo = l.rows[4];
    EXPECT_EQ(photo.Path, d.string() + "/photo.JPG");
    EXPECT_EQ(photo.AbsPath, "/shown/photo.JPG");
    EXPECT_EQ(photo.Size, "1.5K");
    EXPECT_EQ(photo.RealSize, 1536);
    EXPECT_TRUE(photo.IsPic);
    EXPECT_TRUE(std::regex_match(photo.ModTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(l.rows[3].IsTxt);
    const auto& jpeg = l.rows[5];
    EXPECT_FALSE(jpeg.IsPic || jpeg.IsWord || jpeg.IsTxt || jpeg.IsRar || jpeg.IsVideo);
    EXPECT_FALSE(l.rows[2].IsTxt);
}

TEST(Listing, ShortNamesCountBytes) {
    EXPECT_EQ(ShortName(std::string(26, 'n')), std::string(26, 'n'));
    EXPECT_EQ(ShortName(std::string(27, 'n')), std::string(19, 'n') + "...");
    const std::string cn = "文件管理服务器的名字";  // 10 characters of 3 bytes
    EXPECT_EQ(ShortName(cn), cn.substr(0, 19) + "...");
    // The stray byte becomes U+FFFD in a JSON reply.
    FileInfo row;
    row.Name = cn;
    row.ShortName = ShortName(cn);
    std::string json;
    AppendRowsJson(json, {row});
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed[0]["ShortName"], "文件管理服务\xEF\xBF\xBD...");
    EXPECT_EQ(parsed[0]["Name"], cn);
}

TEST(Listing, JsonRowsKeepTheirKeysAndEscape) {
    FileInfo row;
    row.Path = "/a/\"q\"\\b\n\x01";
    row.Name = "bad\xff\xc3(";
    row.IsDir = true;
    row.RealSize = 4096;
    std::string json;
    AppendRowsJson(json, {row});
    const auto parsed = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Path", "AbsPath", "Name", "ShortName", "PrevName",
                                              "IsDir", "IsPic", "IsWord", "IsExcel", "IsPpt",
                                              "IsPdf", "IsTxt", "IsRar", "IsVideo", "IsMusic",
                                              "IsOpen", "Size", "RealSize", "ModTime"}));
    EXPECT_EQ(parsed[0]["Path"], row.Path);
    EXPECT_EQ(parsed[0]["Name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD(");
    EXPECT_EQ(parsed[0]["RealSize"], 4096);
    EXPECT_EQ(RowsJson({row})[0]["Name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD(");
    json.clear();
    AppendRowsJson(json, {});
    EXPECT_EQ(json, "null");
    EXPECT_TRUE(RowsJson({}).is_null());
}

TEST(Listing, RootStringsAndFailures) {
    test::TempDir tmp;
    fs::create_directories(tmp / "work" / "one");
    fs::create_directories(tmp / "photos");
    const auto root = (tmp / "work").string() + "|" + (tmp / "missing").string() + "|" +
                      (tmp / "photos").string() + "|";
    const auto l = FilesGet(root, ListOptions{});
    ASSERT_EQ(l.code, 0);
    ASSERT_EQ(Names(l), (std::vector<std::string>{"work", "photos"}));
    EXPECT_EQ(l.rows[0].Path, (tmp / "work").string());
    EXPECT_EQ(l.rows[0].AbsPath, "/work");
    EXPECT_EQ(l.rows[0].Size, "1项");
    EXPECT_EQ(l.rows[0].ModTime, "none");
    EXPECT_TRUE(l.rows[0].IsDir);

    const auto missing = (tmp / "missing").string();
    const auto bad = FilesGet(missing, ListOptions{});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.message, "readdir path(" + missing + ")err");
    EXPECT_EQ(FilesGet("", ListOptions{}).message, "path undefine");
    EXPECT_EQ(FilesGet("relative", ListOptions{}).message, "abs path err");
    // "/" is the root folder itself.
    const auto top = FilesGet("/", ListOptions{});
    ASSERT_EQ(top.code, 0);
    EXPECT_NE(std::find_if(top.rows.begin(), top.rows.end(),
                           [](const FileInfo& r) { return r.Path == "/tmp" && r.IsDir; }),
              top.rows.end());
}

}  // namespace
}  // namespace qvhub::files
