#include "core/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    return platform::ReadFileLimited(p, 1 << 20).value_or("<missing>");
}

void Put(const fs::path& p, std::string_view content, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::WriteFileAtomic(p, content, mode));
}

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(FormatInterFileSize, UnitLadderWithOneDecimal) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"},
        {512, "512"},
        {1023, "1023"},
        {-1, "-1"},
        {-5000, "-5000"},
        {1024, "1.0K"},
        {1280, "1.2K"},  // an exact tie rounds to even, as printf does
        {1536, "1.5K"},
        {1048575, "1024.0K"},  // the unit is chosen before rounding
        {1048576, "1.0M"},
        {std::int64_t{1} << 30, "1.0G"},
        {std::int64_t{1} << 40, "1.0T"},
        {(std::int64_t{1} << 50) - 1, "1024.0T"},
        {std::int64_t{1} << 50, "1.0E"},  // E follows T and is 2^50
        {std::int64_t{3} << 50, "3.0E"},
        {INT64_MAX, "8192.0E"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(FormatInterFileSize(size), text) << size;
}

TEST(FormatStrRetBytes, ParsesUnitsAndBounds) {
    const std::pair<std::string, std::int64_t> good[] = {
        {"1e", std::int64_t{1} << 50},
        {"1024", 1024},
        {"10k", 10240},
        {"1024G", std::int64_t{1} << 40},
        {"0K", 0},
        {"2048", 2048},
        {"-5", -5},
        {"+7", 7},
        {"7b", 7},
        {"1024E", std::int64_t{1} << 60},
        {"0010M", 10 << 20},
    };
    for (const auto& [text, bytes] : good) {
        auto r = FormatStrRetBytes(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
        EXPECT_EQ(*r, bytes) << text;
    }
    for (std::string text : {"1025K", "2048K", "-5K", "-1E"}) {
        auto r = FormatStrRetBytes(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, "0~1024") << text;
    }
    // Syntax errors: not "0~1024", and never a value.
    for (std::string text : {"10KB", "1.5G", " 10K", "", "B", "+-5", "--5", "5 ", "1_000",
                             "99999999999999999999", "K10"}) {
        auto r = FormatStrRetBytes(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().message, "0~1024") << text;
    }
}

TEST(FileKinds, ExtensionAndCategory) {
    const std::pair<std::string, std::string> exts[] = {
        {"README", "null"},
        {"a.tar.gz", "gz"},
        {".profile", "profile"},
        {"name.", ""},
        {"docs.old/readme", "old/readme"},
    };
    for (const auto& [name, ext] : exts)
        EXPECT_EQ(GetNameExt(name), ext) << name;

    const std::pair<std::string, int> kinds[] = {
        {"Photo.JPG", 0}, {"x.png", 0},    {"report.DOCX", 1}, {"t.xlsx", 2},         {"p.ppt", 3},
        {"a.pdf", 4},     {"main.go", 5},  {"c.JSON", 5},      {"archive.tar.gz", 6}, {"v.MPEG", 7},
        {"s.aiff", 8},    {"Makefile", 9}, {"photo.jpeg", 9},  {"i.htm", 9},          {"i.html", 9},
        {"r.md", 9},      {"l.log", 9},    {"a.7z", 9},        {"name.", 9},          {"null", 9},
    };
    for (const auto& [name, code] : kinds)
        EXPECT_EQ(GetFileType(name), code) << name;
}

TEST(FileStatus, KindsAndSizes) {
    test::TempDir dir;
    Put(dir / "f", "12345");
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(IsObjectAttribute(dir.path().string()), 0);
    EXPECT_EQ(GetFileAttr(dir.path().string()), 0);
    EXPECT_EQ(IsObjectAttribute((dir / "f").string()), 1);
    EXPECT_EQ(GetFileAttr((dir / "f").string()), 5);
    EXPECT_EQ(GetFileAttr((dir / "link").string()), 5);
    for (auto p : {dir / "missing", dir / "dangling", dir / "f/below"}) {
        EXPECT_EQ(IsObjectAttribute(p.string()), -1) << p;
        EXPECT_EQ(GetFileAttr(p.string()), -1) << p;
    }
}

TEST(GetExePath, FolderOfTheRunningProgram) {
    EXPECT_EQ(GetExePath(), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(GetDirSize, DiskSpaceText) {
    test::TempDir dir;
    EXPECT_EQ(GetDirSize(""), "path is NULL");
    EXPECT_EQ(GetDirSize("/"), "NA");
    EXPECT_EQ(GetDirSize((dir / "missing").string()), "NA");
    const std::regex text(R"(free:\d+\.\d\d[KMGTE]?B\(total:\d+\.\d\d[KMGTE]?B\))");
    const auto got = GetDirSize(dir.path().string());
    EXPECT_TRUE(std::regex_match(got, text)) << got;
}

std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mon - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = min;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(GetRecylePath, HourFolderWithTheFilesFolderInside) {
    test::TempDir dir;
    const auto root = dir.path().string();
    const auto at = LocalTime(2025, 3, 3, 14, 5);
    const std::pair<std::string, std::string> cases[] = {
        {"C:/data/a.txt", "/C/data/a.txt"},  // drive colon and separator collapse
        {"/home/u/b.txt", "/home/u/b.txt"},
        {"/srv//x/./y/c.txt", "/srv/x/y/c.txt"},
        {"../../../etc/d.txt", "/etc/d.txt"},  // never above the hour folder
        {"/a/../../e.txt", "/e.txt"},
        {"plain.txt", "/plain.txt"},
        {"/data/folder/", "/data/folder"},  // a folder named with its trailing "/"
        {"C:\\data\\b.txt", "/C/data/b.txt"},
        {"/d/..\\..\\..\\evil.txt", "/evil.txt"},  // backslashes separate, also around ".."
        {"/..:..:../x.txt", "/x.txt"},
    };
    for (const auto& [file, tail] : cases) {
        auto got = GetRecylePath(root, file, at);
        ASSERT_TRUE(got.has_value()) << file << ": " << got.error().message;
        EXPECT_EQ(*got, root + "/recycle/2025030314" + tail) << file;
        EXPECT_TRUE(fs::is_directory(fs::path(*got).parent_path())) << *got;
    }
}

TEST(GetRecylePath, SameNameInTheSameHourKeepsEarlierCopies) {
    test::TempDir dir;
    const auto root = dir.path().string();
    const auto at = LocalTime(2025, 3, 3, 23, 59);
    const auto base = root + "/recycle/2025030323/data/";
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        auto p = GetRecylePath(root, "/data/a.txt", at);
        ASSERT_TRUE(p.has_value());
        got.push_back(*p);
        Put(*p, "copy " + std::to_string(i));
    }
    EXPECT_EQ(got, (std::vector<std::string>{base + "a.txt", base + "a_1.txt", base + "a_2.txt"}));
    EXPECT_EQ(Read(base + "a.txt"), "copy 0");
    // A folder clashes the same way; a leading dot does not start an extension.
    fs::create_directories(base + ".profile");
    EXPECT_EQ(GetRecylePath(root, "/data/.profile/", at).value(), base + ".profile_1");
    // Another hour is another folder.
    EXPECT_EQ(GetRecylePath(root, "/data/a.txt", LocalTime(2025, 3, 4, 0, 0)).value(),
              root + "/recycle/2025030400/data/a.txt");
}

TEST(CreatedFolders, ModesAsAskedWhateverTheUmask) {
    test::TempDir dir;
    const mode_t old = ::umask(0);
    // A recycle folder left open by an earlier version is closed again.
    fs::create_directories(dir / "recycle");
    fs::permissions(dir / "recycle", fs::perms::all);
    auto recycled = GetRecylePath(dir.path().string(), "/d/a.txt");
    Put(dir / "src/sub/f", "x");
    auto copied = CopyDir((dir / "src").string(), (dir / "out/copy").string());
    ::umask(old);
    ASSERT_TRUE(recycled.has_value());
    // What users deleted is for the service alone.
    EXPECT_EQ(ModeOf(fs::path(*recycled).parent_path()), 0700u);
    EXPECT_EQ(ModeOf(fs::path(*recycled).parent_path().parent_path()), 0700u);
    EXPECT_EQ(ModeOf(dir / "recycle"), 0700u);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(ModeOf(dir / "out"), 0755u);
    EXPECT_EQ(ModeOf(dir / "out/copy/sub"), 0755u);
}

TEST(GetRecylePath, UncreatableFolderOrNoNameIsAnError) {
    test::TempDir dir;
    Put(dir / "file", "x");
    EXPECT_FALSE(GetRecylePath((dir / "file").string(), "/data/a.txt").has_value());
    for (std::string file : {"", "/", "/data/..", "/data/.", "//"})
        EXPECT_FALSE(GetRecylePath(dir.path().string(), file).has_value()) << file;
}

TEST(CreateFile, CreatesOrEmpties) {
    test::TempDir dir;
    ASSERT_TRUE(CreateFile((dir / "new").string()));
    EXPECT_EQ(Read(dir / "new"), "");
    Put(dir / "old", "content");
    ASSERT_TRUE(CreateFile((dir / "old").string()));
    EXPECT_EQ(Read(dir / "old"), "");
    EXPECT_FALSE(CreateFile((dir / "no/such/dir/f").string()));
}

TEST(CopyFile, CopiesBytesAndModeOverTheTarget) {
    test::TempDir dir;
    const std::string big(300000, 'q');
    Put(dir / "src", big, 0640);
    Put(dir / "dst", "old target");
    ASSERT_TRUE(CopyFile((dir / "src").string(), (dir / "dst").string()));
    EXPECT_EQ(Read(dir / "dst"), big);
    EXPECT_EQ(ModeOf(dir / "dst"), 0640u);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CopyFile, FailuresLeaveTheTargetAlone) {
    test::TempDir dir;
    Put(dir / "dst", "keep");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A pipe with no writer would block a reader for ever; it is refused instead.
    for (auto src : {dir / "missing", dir / "folder", dir / "fifo"}) {
        auto r = CopyFile(src.string(), (dir / "dst").string());
        EXPECT_FALSE(r.has_value()) << src;
        EXPECT_EQ(Read(dir / "dst"), "keep") << src;
    }
    Put(dir / "src", "x");
    EXPECT_FALSE(CopyFile((dir / "src").string(), (dir / "no/such/dir/dst").string()));
}

TEST(CopyDir, CopiesTheTreeInNameOrder) {
    test::TempDir dir;
    const auto src = dir / "src";
    Put(src / "a.txt", "A", 0600);
    Put(src / "sub/b.txt", "B");
    Put(src / "sub/deeper/c.txt", "C");
    fs::create_directories(src / "empty");
    fs::create_symlink(src / "a.txt", src / "link-to-a");
    ASSERT_TRUE(CopyDir(src.string(), (dir / "out/copy").string()));
    const auto out = dir / "out/copy";
    EXPECT_EQ(Read(out / "a.txt"), "A");
    EXPECT_EQ(ModeOf(out / "a.txt"), 0600u);
    EXPECT_EQ(Read(out / "sub/b.txt"), "B");
    EXPECT_EQ(Read(out / "sub/deeper/c.txt"), "C");
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    // Links stay links, even when they lead out of the tree: their content is not copied.
    fs::create_symlink("/etc/hostname", src / "link-out");
    fs::create_directory_symlink("/etc", src / "link-dir");
    ASSERT_TRUE(CopyDir(src.string(), (dir / "out/again").string()));
    for (const char* name : {"link-to-a", "link-out", "link-dir"}) {
        EXPECT_TRUE(fs::is_symlink(dir / "out/again" / name)) << name;
        EXPECT_EQ(fs::read_symlink(dir / "out/again" / name), fs::read_symlink(src / name));
    }
    EXPECT_TRUE(fs::is_symlink(out / "link-to-a"));

    fs::create_directories(dir / "lonely");
    ASSERT_TRUE(CopyDir((dir / "lonely").string(), (dir / "lonely-copy").string()));
    EXPECT_TRUE(fs::is_empty(dir / "lonely-copy"));
}

TEST(CopyDir, ErrorsAndCopiesIntoItself) {
    test::TempDir dir;
    EXPECT_FALSE(CopyDir((dir / "missing").string(), (dir / "t").string()));
    EXPECT_FALSE(fs::exists(dir / "t"));  // nothing created before the source was read

    const auto src = dir / "src";
    Put(src / "a/x.txt", "x");
    for (auto target : {src / "a/inner", src, src / "a/../"}) {
        auto r = CopyDir(src.string(), target.string());
        EXPECT_FALSE(r.has_value()) << target;
    }
    EXPECT_FALSE(fs::exists(src / "a/inner"));
    // A sibling whose name merely starts like the source is fine.
    EXPECT_TRUE(CopyDir(src.string(), (dir / "src2").string()));

    // The first failing entry ends the copy; what was copied stays.
    Put(src / "b/y.txt", "y");
    ASSERT_EQ(::mkfifo((src / "c-fifo").c_str(), 0600), 0);  // special files are refused
    EXPECT_FALSE(CopyDir(src.string(), (dir / "partial").string()));
    EXPECT_EQ(Read(dir / "partial/b/y.txt"), "y");
}

TEST(QueryUnescape, OnlyTextsWithAnEncodedSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%2Fb", "a/b"}, {"a+b%2f", "a b/"}, {"a+b", "a+b"},   {"100%", "100%"},
        {"%41%2f", "A/"}, {"x%zz", "x%zz"},   {"%2f%2F", "//"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        auto r = QueryUnescape(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(*r, out) << in;
    }
    for (std::string bad : {"%2f%zz", "%2f%", "%2f%4", "a%2fb%g1"})
        EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
    EXPECT_EQ(QueryUnescape("%2f%zz").error().message, "invalid URL escape \"%zz\"");
}

TEST(GetXmlID, LastTextOfTheIdElement) {
    test::TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"<cfg><id>abc123</id></cfg>", "abc123"},
        {"<cfg xmlns:q='urn:x'><q:id>ns-id</q:id></cfg>", "ns-id"},
        {"<cfg><id>first</id><id>second</id></cfg>", "second"},
        {"<cfg><id> spaced </id></cfg>", " spaced "},  // not trimmed
        {"<cfg><id>a<b>x</b>c</id></cfg>", "c"},       // a nested element keeps it open
        {"<cfg><id>a&amp;b</id></cfg>", "a&b"},
        {"<cfg><id>ok</id><broken", "ok"},  // the scan stops at the error
        {"<cfg><id>x</id>text after</cfg>", "x"},
    };
    for (const auto& [xml, id] : cases) {
        Put(dir / "qvhub.xml", xml);
        auto r = GetXmlIDFrom((dir / "qvhub.xml").string());
        ASSERT_TRUE(r.has_value()) << xml << ": " << r.error().message;
        EXPECT_EQ(*r, id) << xml;
    }
    for (std::string xml : {"<cfg><id></id></cfg>", "<cfg><id/></cfg>", "<cfg/>", "not xml"}) {
        Put(dir / "qvhub.xml", xml);
        auto r = GetXmlIDFrom((dir / "qvhub.xml").string());
        ASSERT_FALSE(r.has_value()) << xml;
        EXPECT_EQ(r.error().message, "id is null") << xml;
    }
    auto missing = GetXmlIDFrom((dir / "none.xml").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace qvhub::core
