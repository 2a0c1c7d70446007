#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/download.h"
#include "files/staged_file.h"
#include "files/upload.h"
#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t Count(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Download, DispositionKeepsEveryByteOfTheNameOutOfTheHeader) {
    const std::pair<std::string, std::string> cases[] = {
        {"report 2024.pdf",
         "attachment; filename=\"report 2024.pdf\"; filename*=UTF-8''report%202024.pdf"},
        {"a\"b\r\nSet-Cookie: x.txt",
         "attachment; filename=\"a_b__Set-Cookie: x.txt\"; "
         "filename*=UTF-8''a%22b%0D%0ASet-Cookie%3A%20x.txt"},
        {"报告.pdf", "attachment; filename=\"______.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
        {"semi;colon\\back", "attachment; filename=\"semi;colon_back\"; "
                             "filename*=UTF-8''semi%3Bcolon%5Cback"},
    };
    for (const auto& [name, header] : cases)
        EXPECT_EQ(AttachmentDisposition(name), header) << name;
}

TEST(Download, NameIsTheLastElement) {
    const std::pair<std::string, std::string> cases[] = {
        {"/d/docs/report 2024.pdf", "report 2024.pdf"}, {"/d/docs/", "docs"},
        {"plain", "plain"}, {"", ""}, {"a\\b", "a\\b"}};
    for (const auto& [path, name] : cases)
        EXPECT_EQ(DownloadName(path), name) << path;
}

TEST(Download, ArchiveFoldersStayApartPerUser) {
    EXPECT_EQ(ArchiveRoot("/p/tmpStorage", "alice"), "/p/tmpStorage/zip/alice");
    EXPECT_EQ(ArchiveRoot("/p/tmpStorage/", "nologin"), "/p/tmpStorage/zip/nologin");
    const std::string_view bad[] = {"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)};
    for (auto b : bad)
        EXPECT_EQ(ArchiveRoot("/p/tmpStorage", b), "") << b;
}

TEST(Download, TheArchiveAreaIsNoUsersToReach) {
    test::TempDir t;
    fs::create_directories(t / "prog/tmpStorage/zip");
    fs::create_directories(t / "data");
    fs::create_symlink(t / "prog", t / "data/prog-link");
    const auto area = (t / "prog/tmpStorage/zip").string();
    auto grant = [](const fs::path& dir) {
        core::DirentPermisson d;
        d.Dir = dir.string();
        return d;
    };
    struct Case {
        std::vector<fs::path> local, webdav;
        bool exposed;
    };
    const Case cases[] = {
        {{t / "data"}, {}, false},
        {{"/"}, {"/"}, false},  // the whole machine is reachable anyway
        {{t / "data", t / "prog"}, {}, true},
        {{}, {t / "prog/tmpStorage"}, true},
        {{t / "prog/tmpStorage/zip/alice"}, {}, true},
        {{t / "data/prog-link"}, {}, true},
        {{t / "prog/tmpStorageX"}, {}, false},
    };
    for (const auto& c : cases) {
        core::TotalAllData live;
        core::UserInfo u;
        u.Username = "u";
        for (const auto& d : c.local)
            u.LocalDir.push_back(grant(d));
        for (const auto& d : c.webdav)
            u.Webdav.push_back(grant(d));
        live.UserInfo.push_back(u);
        EXPECT_EQ(!ArchiveAreaExposedTo(live, area).empty(), c.exposed)
            << (c.local.empty() ? c.webdav[0] : c.local.back());
    }
}

TEST(Upload, TimeBinding) {
    struct Case {
        std::vector<web::Field> fields;
        std::optional<std::int64_t> time;  // nullopt: binding fails
    };
    const Case cases[] = {
        {{}, 0},
        {{{"time", ""}}, 0},
        {{{"time", "1700000000"}}, 1700000000},
        {{{"time", "-5"}}, -5},
        {{{"time", "abc"}}, std::nullopt},
        {{{"time", "12.5"}}, std::nullopt},
        {{{"time", "99999999999999999999"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = BindUploadTime(c.fields);
        if (c.time)
            EXPECT_EQ(t.value_or(-999), *c.time);
        else
            EXPECT_FALSE(t) << c.fields[0].value;
    }
    EXPECT_EQ(BindUploadTime({{"time", "abc"}}).error().message,
              "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST(Upload, RelativeFolderAndFileName) {
    const std::pair<std::string, std::string> folders[] = {
        {"form-data; name=\"file\"; filename=\"photos/2024/a.jpg\"", "photos/2024"},
        {"form-data; name=\"file\"; filename=\"a.jpg\"", "."},
        {"form-data; name=\"file\"; filename=\"x\\y\\a.jpg\"", "x\\y"},
        {"form-data; name=\"file\"", "."},
        {"form-data; filename=\"\"\"", "."},
        {"form-data; filename=\"../../up/a\"", "../../up"},
    };
    for (const auto& [disp, folder] : folders)
        EXPECT_EQ(UploadRelativeFolder(disp), folder) << disp;
    EXPECT_EQ(UploadFileName("photos/2024/a.jpg"), "a.jpg");
    EXPECT_EQ(UploadFileName("c:\\x\\b.txt"), "b.txt");
    EXPECT_EQ(UploadFileName("plain"), "plain");
}

TEST(StagedFile, NothingShowsUntilInstalledAndNothingStaysWhenDropped) {
    test::TempDir t;
    const auto target = (t / "a.txt").string();
    std::ofstream(target) << "old";
    {
        auto f = StagedFile::Create(t.path().string());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->Write("half"));
        EXPECT_EQ(Count(t.path()), 1u);
        EXPECT_EQ(Read(target), "old");
    }
    EXPECT_EQ(Count(t.path()), 1u);
    EXPECT_EQ(Read(target), "old");

    auto f = StagedFile::Create(t.path().string());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("new content"));
    ASSERT_TRUE(f->SetTime(1000000000));
    ASSERT_TRUE(f->Replace(target));
    EXPECT_EQ(Read(target), "new content");
    EXPECT_EQ(Count(t.path()), 1u);
    EXPECT_EQ(fs::last_write_time(target).time_since_epoch(),
              fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{
                                                       1000000000}})
                  .time_since_epoch());

    auto g = StagedFile::Create(t.path().string());
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->Write("second"));
    EXPECT_FALSE(g->InstallNew(target));
    EXPECT_EQ(Read(target), "new content");
    ASSERT_TRUE(g->InstallNew((t / "b.txt").string()));
    EXPECT_EQ(Read(t / "b.txt"), "second");

    // Staged elsewhere, copied in.
    test::TempDir other;
    auto h = StagedFile::Create(other.path().string());
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Write(std::string(300000, 'c')));
    auto here = StagedFile::Create(t.path().string());
    ASSERT_TRUE(here);
    ASSERT_TRUE(here->CopyFrom(*h));
    ASSERT_TRUE(here->Replace((t / "c.txt").string()));
    EXPECT_EQ(Read(t / "c.txt"), std::string(300000, 'c'));
    EXPECT_FALSE(StagedFile::Create((t / "missing").string()));
}

}  // namespace
}  // namespace qvhub::files
