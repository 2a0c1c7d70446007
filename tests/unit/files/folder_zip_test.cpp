#include "files/folder_zip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "files/zip_writer.h"
#include "support/pattern.h"
#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// What a command printed, and whether it exited 0.
std::pair<std::string, bool> Shell(const std::string& command) {
    std::string out;
    FILE* f = ::popen((command + " 2>&1").c_str(), "r");
    if (!f) return {"", false};
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    return {out, ::pclose(f) == 0};
}

std::vector<std::string> EntryNames(const fs::path& archive) {
    auto [text, ok] = Shell("unzip -Z1 '" + archive.string() + "'");
    EXPECT_TRUE(ok) << text;
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    return names;
}

void ExpectValid(const fs::path& archive) {
    auto [text, ok] = Shell("unzip -tq '" + archive.string() + "'");
    EXPECT_TRUE(ok) << text;
}

TEST(ZipFolder, EntriesInDepthFirstByteOrderWithFoldersOfTheirOwn) {
    test::TempDir t;
    fs::create_directories(t / "data/photos/2024");
    fs::create_directories(t / "data/photos/B/sub");
    WriteFile(t / "data/photos/a.jpg", std::string(10000, 'a'));
    WriteFile(t / "data/photos/B/sub/x.txt", "x");
    WriteFile(t / "data/photos/Z.txt", "");
    ::chmod((t / "data/photos/a.jpg").c_str(), 0640);
    const auto archive = t / "out.zip";
    WriteFile(archive, "old archive");
    ASSERT_TRUE(ZipFolder((t / "data/photos").string(), archive.string()));
    ExpectValid(archive);
    EXPECT_EQ(EntryNames(archive),
              (std::vector<std::string>{"photos/2024/", "photos/B/", "photos/B/sub/",
                                        "photos/B/sub/x.txt", "photos/Z.txt", "photos/a.jpg"}));
    auto [content, ok] = Shell("unzip -p '" + archive.string() + "' photos/a.jpg");
    EXPECT_EQ(content, std::string(10000, 'a'));
    auto [info, infoOk] = Shell("zipinfo '" + archive.string() + "' photos/a.jpg");
    EXPECT_NE(info.find("-rw-r-----"), std::string::npos) << info;
}

TEST(ZipFolder, NamesNeverClimbOrStartAtTheRoot) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/photos", "photos/"}, {"/data/photos/", ""}, {"/", ""},
        {"/data/..", ""},            {"D:", ""},            {"photos", "photos/"},
        {"D:\\a\\b", "b/"},
    };
    for (const auto& [path, top] : cases)
        EXPECT_EQ(ZipTopName(path), top) << path;

    test::TempDir t;
    fs::create_directories(t / "w/in");
    WriteFile(t / "w/in/f", "f");
    const auto archive = t / "a.zip";
    ASSERT_TRUE(ZipFolder((t / "w/in/..").string(), archive.string()));
    for (const auto& name : EntryNames(archive)) {
        EXPECT_NE(name.front(), '/') << name;
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
    }
}

TEST(ZipFolder, LinksArePackedOnlyWhereAllowedAndNeverDescended) {
    test::TempDir t;
    fs::create_directories(t / "tree/own");
    fs::create_directories(t / "secret/deep");
    WriteFile(t / "tree/own/mine.txt", "mine");
    WriteFile(t / "secret/s.txt", "secret");
    fs::create_symlink(t / "tree/own/mine.txt", t / "tree/to-mine");
    fs::create_symlink(t / "secret/s.txt", t / "tree/to-secret");
    fs::create_symlink(t / "secret", t / "tree/to-folder");
    fs::create_symlink(t / "nowhere", t / "tree/dangling");
    ::mkfifo((t / "tree/pipe").c_str(), 0600);

    const auto archive = t / "a.zip";
    ASSERT_TRUE(ZipFolder((t / "tree").string(), archive.string()));
    EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"tree/own/", "tree/own/mine.txt"}));

    ZipFolderOptions options;
    const std::string allowed = (t / "tree").string() + "/";
    options.followLink = [&](const std::string& link) {
        return fs::weakly_canonical(link).string().starts_with(allowed) ||
               fs::weakly_canonical(link).string().starts_with((t / "secret").string());
    };
    ASSERT_TRUE(ZipFolder((t / "tree").string(), archive.string(), options));
    ExpectValid(archive);
    EXPECT_EQ(EntryNames(archive),
              (std::vector<std::string>{"tree/own/", "tree/own/mine.txt", "tree/to-mine",
                                        "tree/to-secret"}));
    options.followLink = [&](const std::string& link) {
        return fs::weakly_canonical(link).string().starts_with(allowed);
    };
    ASSERT_TRUE(ZipFolder((t / "tree").string(), archive.string(), options));
    EXPECT_EQ(EntryNames(archive),
              (std::vector<std::string>{"tree/own/", "tree/own/mine.txt", "tree/to-mine"}));
    auto [content, ok] = Shell("unzip -p '" + archive.string() + "' tree/to-mine");
    EXPECT_EQ(content, "mine");
}

TEST(ZipFolder, ABackslashInANameIsNoSeparatorInItsEntry) {
    test::TempDir t;
    fs::create_directories(t / "zipme/a\\b");
    WriteFile(t / "zipme/..\\..\\evil.txt", "evil");
    WriteFile(t / "zipme/a\\b/c.txt", "c");
    const auto archive = t / "a.zip";
    ASSERT_TRUE(ZipFolder((t / "zipme").string(), archive.string()));
    ExpectValid(archive);
    EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"zipme/.._.._evil.txt", "zipme/a_b/",
                                                             "zipme/a_b/c.txt"}));
    auto [content, ok] = Shell("unzip -p '" + archive.string() + "' zipme/.._.._evil.txt");
    EXPECT_EQ(content, "evil");
    // The archive itself is the service's alone.
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ZipFolder, TheArchiveInsideTheFolderIsLeftOut) {
    test::TempDir t;
    fs::create_directories(t / "tree/tmp");
    WriteFile(t / "tree/a.txt", "a");
    const auto archive = t / "tree/tmp/tree.zip";
    ASSERT_TRUE(ZipFolder((t / "tree").string(), archive.string()));
    ExpectValid(archive);
    EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"tree/a.txt", "tree/tmp/"}));
}

TEST(ZipFolder, FailuresAreReportedAndLeaveNoArchive) {
    test::TempDir t;
    fs::create_directories(t / "tree");
    EXPECT_FALSE(ZipFolder((t / "missing").string(), (t / "a.zip").string()));
    EXPECT_FALSE(fs::exists(t / "a.zip"));
    EXPECT_FALSE(ZipFolder((t / "tree").string(), (t / "no/such/a.zip").string()));
    // A folder at the archive path is never removed for the archive.
    fs::create_directories(t / "taken.zip/keep");
    EXPECT_FALSE(ZipFolder((t / "tree").string(), (t / "taken.zip").string()));
    EXPECT_TRUE(fs::exists(t / "taken.zip/keep"));

    // A write that fails half-way (file size limit): no archive, no staging file.
    std::string noise(1 << 20, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(t / "tree/noise", noise);
    fs::create_directories(t / "out");
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    ZipFolderOptions stored;
    stored.level = 0;
    auto s = ZipFolder((t / "tree").string(), (t / "out/a.zip").string(), stored);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(s);
    EXPECT_TRUE(fs::is_empty(t / "out"));
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Files are deflated side by side, yet the archive is the one a single worker makes, and
// every reader takes it.
TEST(ZipFolder, ThePoolsSizeNeverChangesTheArchive) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& tree, const fs::path& aside)> build;
        // Runs mid-walk (as the followLink answer for "tree/a-link"), undone after each run.
        std::function<void(const fs::path& tree, const fs::path& aside)> during;
        std::function<void(const fs::path& tree, const fs::path& aside)> undo;
        std::size_t entries;
    };
    const Case cases[] = {
        {"empty", [](const fs::path&, const fs::path&) {}, {}, {}, 0},
        {"one huge file among many small",
         [](const fs::path& tree, const fs::path&) {
             fs::create_directories(tree / "sub");
             for (int i = 0; i < 300; ++i) {
                 WriteFile(tree / ("a" + std::to_string(i)), test::Pattern(100 + 37 * i, i));
                 WriteFile(tree / ("z" + std::to_string(i)), std::string(i * 13, 'q'));
                 WriteFile(tree / "sub" / std::to_string(i), test::Pattern(5000, i + 7));
             }
             WriteFile(tree / "m-huge.bin", test::Pattern(40 << 20, 3) + std::string(8 << 20, 'h'));
             WriteFile(tree / "n-empty", "");
         },
         {}, {}, 903},
        {"deep nesting",
         [](const fs::path& tree, const fs::path&) {
             fs::path at = tree;
             for (int i = 0; i < 150; ++i) {
                 at /= "d" + std::to_string(i % 10);
                 fs::create_directories(at);
                 WriteFile(at / "f.txt", std::string(i, 'x'));
             }
         },
         {}, {}, 300},
        {"files gone during the walk",
         [](const fs::path& tree, const fs::path&) {
             WriteFile(tree / "0-early.bin", test::Pattern(3 << 20, 11));
             WriteFile(tree / "target.txt", "target");
             fs::create_symlink(tree / "target.txt", tree / "a-link");
             WriteFile(tree / "b-gone.txt", "gone");
             fs::create_directories(tree / "c-gone/in");
             WriteFile(tree / "c-gone/in/f", "f");
             WriteFile(tree / "d-kept.txt", test::Pattern(70000, 5));
         },
         [](const fs::path& tree, const fs::path& aside) {
             // One already handed to the workers, one not yet reached, one folder.
             fs::rename(tree / "0-early.bin", aside / "0-early.bin");
             fs::rename(tree / "b-gone.txt", aside / "b-gone.txt");
             fs::rename(tree / "c-gone", aside / "c-gone");
         },
         [](const fs::path& tree, const fs::path& aside) {
             fs::rename(aside / "0-early.bin", tree / "0-early.bin");
             fs::rename(aside / "b-gone.txt", tree / "b-gone.txt");
             fs::rename(aside / "c-gone", tree / "c-gone");
         },
         4},
        {"a FIFO",
         [](const fs::path& tree, const fs::path&) {
             WriteFile(tree / "a.txt", "a");
             ASSERT_EQ(::mkfifo((tree / "b-pipe").c_str(), 0600), 0);
             WriteFile(tree / "c.txt", test::Pattern(1 << 20, 9));
         },
         {}, {}, 2},
        {"more than 65,535 entries",
         [](const fs::path& tree, const fs::path&) {
             for (int d = 0; d < 66; ++d) {
                 const auto dir = tree / ("d" + std::to_string(d));
                 fs::create_directories(dir);
                 for (int i = 0; i < 1000; ++i)
                     WriteFile(dir / std::to_string(i), std::to_string(d * i));
             }
         },
         {}, {}, 66066},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir t;
        const auto tree = t / "tree";
        const auto aside = t / "aside";
        fs::create_directories(tree);
        fs::create_directories(aside);
        c.build(tree, aside);
        std::string archives[2];
        const unsigned pools[2] = {1, 8};
        for (int i = 0; i < 2; ++i) {
            ZipFolderOptions options;
            options.workers = pools[i];
            options.followLink = [&](const std::string& link) {
                if (link == (tree / "a-link").string() && c.during) c.during(tree, aside);
                return true;
            };
            const auto archive = t / ("pool" + std::to_string(pools[i]) + ".zip");
            ASSERT_TRUE(ZipFolder(tree.string(), archive.string(), options));
            if (c.undo) c.undo(tree, aside);
            // unzip and zipinfo answer "zipfile is empty" for any archive without entries.
            if (c.entries > 0) {
                ExpectValid(archive);
                EXPECT_EQ(EntryNames(archive).size(), c.entries);
            }
            for (const auto* reader : {"zipinfo -t", "bsdtar -tf"}) {
                if (c.entries == 0 && reader[0] == 'z') continue;
                auto [text, ok] = Shell(std::string(reader) + " '" + archive.string() + "'");
                EXPECT_TRUE(ok) << reader << ": " << text.substr(0, 2000);
            }
            archives[i] = ReadAll(archive);
        }
        EXPECT_FALSE(archives[0].empty());
        EXPECT_TRUE(archives[0] == archives[1]) << "sizes " << archives[0].size() << " and "
                                                << archives[1].size();
    }
}

// ZIP64: more than 65,535 entries, and the layout of an entry over 4 GiB.
TEST(ZipWriter, Zip64CountAndSizeStayValid) {
    test::TempDir t;
    const auto archive = t / "many.zip";
    {
        ZipWriter zip;
        std::string out;
        for (int i = 0; i < 70000; ++i) {
            ASSERT_TRUE(zip.Begin({"d/" + std::to_string(i), 1700000000, 0100644, false, 1}, out));
            ASSERT_TRUE(zip.Data(std::string_view("z"), out));
        }
        ASSERT_TRUE(zip.Finish(out));
        WriteFile(archive, out);
    }
    ExpectValid(archive);
    auto [count, ok] = Shell("unzip -Z1 '" + archive.string() + "' | wc -l");
    EXPECT_EQ(std::stoul(count), 70000u);

    // An entry laid out for more than 4 GiB from the start (its size known before its
    // data); the archive over 4 GiB itself is checked by bench/transfer_vs_nginx.py.
    const auto wide = t / "wide.zip";
    {
        ZipWriter zip;
        std::string out;
        ASSERT_TRUE(zip.Begin({"small.txt", 1700000000, 0100644, false, 5}, out));
        ASSERT_TRUE(zip.Data(std::string_view("hello"), out));
        ASSERT_TRUE(
            zip.Begin({"wide.bin", 1700000000, 0100644, false, ZipWriter::kZip64FileSize}, out));
        ASSERT_TRUE(zip.Data(std::string(100000, 'w'), out));
        ASSERT_TRUE(zip.Begin({"after/", 1700000000, 040755, true, 0}, out));
        ASSERT_TRUE(zip.Finish(out));
        WriteFile(wide, out);
    }
    ExpectValid(wide);
    EXPECT_EQ(EntryNames(wide), (std::vector<std::string>{"small.txt", "wide.bin", "after/"}));
    EXPECT_EQ(Shell("unzip -p '" + wide.string() + "' wide.bin").first, std::string(100000, 'w'));
}

TEST(ZipWriter, RefusesEmptyNamesAndDataOutsideAnEntry) {
    ZipWriter zip;
    std::string out;
    ASSERT_TRUE(zip.Begin({"f", 0, 0100644, false, 0}, out));
    EXPECT_FALSE(zip.Begin({"", 0, 0100644, false, 0}, out));
    EXPECT_FALSE(zip.Data(std::string_view("x"), out)) << "no entry open after a refused Begin";
}

}  // namespace
}  // namespace qvhub::files
