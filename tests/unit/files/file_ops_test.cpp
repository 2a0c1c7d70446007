#include "files/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qvhub::files::oper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void SetOld(const fs::path& p) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

std::int64_t AgeSeconds(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::time(nullptr) - st.st_mtime;
}

std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Ops : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "w/photos/2024");
        fs::create_directories(tmp_ / "w/empty");
        Write(tmp_ / "w/a.txt", "alpha");
        Write(tmp_ / "w/photos/p.jpg", "jpeg");
        Write(tmp_ / "w/photos/2024/q.jpg", "q");
        fs::permissions(tmp_ / "w/a.txt", fs::perms(0640));
    }
    std::string P(const std::string& rel) const { return (tmp_ / rel).string(); }
    test::TempDir tmp_;
};

const OpResult kOk{};
OpResult Fail(std::string m) {
    return {1, std::move(m)};
}

TEST_F(Ops, CreateIsExclusive) {
    EXPECT_EQ(CreateFolder(P("w/new")), kOk);
    EXPECT_TRUE(fs::is_directory(P("w/new")));
    EXPECT_EQ(CreateFolder(P("w/new")), Fail(P("w/new") + " is exist"));
    EXPECT_EQ(CreateFolder(P("w/a.txt")), Fail(P("w/a.txt") + " is exist"));
    // No parents are made.
    const auto deep = CreateFolder(P("w/no/such"));
    EXPECT_EQ(deep.code, 1);
    EXPECT_NE(deep.message.find("No such file"), std::string::npos) << deep.message;
    EXPECT_FALSE(fs::exists(P("w/no")));

    EXPECT_EQ(CreateFile(P("w/n.txt")), kOk);
    EXPECT_EQ(fs::file_size(P("w/n.txt")), 0u);
    EXPECT_EQ(CreateFile(P("w/a.txt")), Fail(P("w/a.txt") + " is exist"));
    EXPECT_EQ(Read(P("w/a.txt")), "alpha");
    // A dangling link is never written through.
    fs::create_symlink(P("outside-target"), P("w/dangling"));
    EXPECT_EQ(CreateFile(P("w/dangling")), Fail(P("w/dangling") + " is exist"));
    EXPECT_FALSE(fs::exists(P("outside-target")));
}

TEST_F(Ops, ConcurrentCreatesHaveOneWinner) {
    std::vector<OpResult> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = CreateFile(P("w/race.txt")); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), kOk), 1);
}

TEST_F(Ops, Rename) {
    fs::create_symlink(P("nowhere"), P("w/link"));
    struct Case {
        const char* path;
        const char* name;
        OpResult want;
    } cases[] = {
        {"w/missing", "x", Fail("not exist")},
        {"w/a.txt", "a.txt", Fail("file exist")},  // its own name
        {"w/a.txt", "photos", Fail("file exist")},
        {"w/a.txt", "link", Fail("file exist")},  // a dangling link is an entry too
        {"w/a.txt", "../escaped", Fail("invalid name: ../escaped")},
        {"w/a.txt", "sub\\x", Fail("invalid name: sub\\x")},
        {"w/a.txt", "", Fail("file exist")},
        {"w/a.txt", "b.txt", kOk},
        {"w/photos", "pics", kOk},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RenameObject(P(c.path), c.name), c.want) << c.path << " -> " << c.name;
    EXPECT_EQ(RenameObject("/", "x"), Fail("not rename root dir"));
    EXPECT_EQ(Read(P("w/b.txt")), "alpha");
    EXPECT_TRUE(fs::exists(P("w/pics/2024/q.jpg")));
    EXPECT_TRUE(fs::is_symlink(P("w/link")));
    EXPECT_FALSE(fs::exists(P("escaped")));
}

TEST_F(Ops, MoveNeverReplaces) {
    EXPECT_EQ(MoveObject(P("w/nope"), P("w/nope/a"), P("w/x")),
              Fail(P("w/nope") + " ,folder unexist"));
    EXPECT_EQ(MoveObject(P("w"), P("w/b.txt"), P("w/x")), Fail(P("w/b.txt") + " ,file unexist"));
    // An empty folder as the target would be replaced by a plain rename.
    EXPECT_EQ(MoveObject(P("w"), P("w/photos"), P("w/empty")), Fail(P("w/empty") + " ,exist"));
    EXPECT_TRUE(fs::exists(P("w/photos/p.jpg")));
    const auto intoItself = MoveObject(P("w"), P("w/photos"), P("w/photos/2024/photos"));
    EXPECT_EQ(intoItself.code, 1);
    EXPECT_TRUE(intoItself.message.starts_with("move failed rename ")) << intoItself.message;
    EXPECT_TRUE(fs::exists(P("w/photos/p.jpg")));
    EXPECT_EQ(MoveObject(P("w"), P("w/a.txt"), P("w/empty/a.txt")), kOk);
    EXPECT_EQ(Read(P("w/empty/a.txt")), "alpha");

    // Two moves onto one name: one wins, the other answers "exist", both files remain.
    Write(P("w/m1"), "1");
    Write(P("w/m2"), "2");
    OpResult r1, r2;
    std::thread t1([&] { r1 = MoveObject(P("w"), P("w/m1"), P("w/empty/m")); });
    std::thread t2([&] { r2 = MoveObject(P("w"), P("w/m2"), P("w/empty/m")); });
    t1.join();
    t2.join();
    EXPECT_EQ((r1 == kOk) + (r2 == kOk), 1);
    EXPECT_EQ(fs::exists(P("w/m1")) + fs::exists(P("w/m2")), 1);
}

TEST(CopyNames, FromTheDestinationItself) {
    struct Case {
        const char* dest;
        int n;
        bool file;
        const char* want;
    } cases[] = {
        {"/d/a.txt", 1, true, "/d/a-副本.txt"},
        {"/d/a.txt", 2, true, "/d/a-副本(2).txt"},
        {"/d/a.txt", 3, true, "/d/a-副本(3).txt"},
        {"/d/a.tar.gz", 1, true, "/d/a.tar-副本.gz"},
        {"/d/README", 1, true, "/d/README-副本"},
        {"/d/.env", 1, true, "/d/-副本.env"},
        {"/d.x/README", 2, true, "/d.x/README-副本(2)"},
        {"/d/photos", 1, false, "/d/photos-副本"},
        {"/d/photos.v1", 2, false, "/d/photos.v1-副本(2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CopyName(c.dest, c.n, c.file), c.want) << c.dest << " " << c.n;
}

TEST_F(Ops, CopyPicksAFreeName) {
    EXPECT_EQ(CopyObject(P("w/nope"), P("w/a.txt"), P("w/a.txt")),
              Fail(P("w/nope") + " ,folder unexist"));
    EXPECT_EQ(CopyObject(P("w"), P("w/zz"), P("w/zz")), Fail(P("w/zz") + " ,file unexist"));
    EXPECT_EQ(CopyObject(P("w"), P("w/a.txt"), P("w/a.txt")), kOk);
    EXPECT_EQ(CopyObject(P("w"), P("w/a.txt"), P("w/a.txt")), kOk);
    EXPECT_EQ(Read(P("w/a-副本.txt")), "alpha");
    EXPECT_EQ(Read(P("w/a-副本(2).txt")), "alpha");
    EXPECT_EQ(fs::status(P("w/a-副本(2).txt")).permissions(), fs::perms(0640));
    // A copy name taken elsewhere does not matter when the target itself is free.
    Write(P("w/empty/a-副本.txt"), "other");
    EXPECT_EQ(CopyObject(P("w"), P("w/a.txt"), P("w/empty/a.txt")), kOk);
    EXPECT_EQ(Read(P("w/empty/a.txt")), "alpha");

    EXPECT_EQ(CopyObject(P("w"), P("w/photos"), P("w/photos")), kOk);
    EXPECT_EQ(CopyObject(P("w"), P("w/photos"), P("w/photos")), kOk);
    EXPECT_EQ(Tree(P("w/photos-副本(2)")), Tree(P("w/photos")));

    // Into itself: refused before anything is made.
    const auto self = CopyObject(P("w"), P("w/photos"), P("w/photos/2024/photos"));
    EXPECT_EQ(self.code, 1);
    EXPECT_NE(self.message.find("into itself"), std::string::npos) << self.message;
    EXPECT_EQ(Tree(P("w/photos/2024")), std::vector<std::string>{"q.jpg"});
    const auto same = CopyObject(P("w"), P("w/photos"), P("w/photos/photos"));
    EXPECT_EQ(same.code, 1);
    EXPECT_FALSE(fs::exists(P("w/photos/photos")));
}

TEST_F(Ops, ConcurrentCopiesNeverShareAName) {
    std::vector<OpResult> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = CopyObject(P("w"), P("w/a.txt"), P("w/a.txt")); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), kOk), 8);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(P("w")))
        if (e.path().filename().string().starts_with("a-副本")) {
            ++copies;
            EXPECT_EQ(Read(e.path()), "alpha");
        }
    EXPECT_EQ(copies, 8);
}

TEST_F(Ops, DeleteWithoutRecycle) {
    const RecycleOptions off;
    EXPECT_EQ(DeleteObject("/", off), Fail("not delete root dir"));
    EXPECT_EQ(DeleteObject("//", off), Fail("not delete root dir"));
    EXPECT_EQ(DeleteObject(P("w/missing"), off), Fail("not exist"));
    EXPECT_EQ(DeleteObject(P("w/a.txt"), off), kOk);
    EXPECT_FALSE(fs::exists(P("w/a.txt")));
    // A link to a folder goes alone; what it points to stays.
    fs::create_directory_symlink(P("w/photos"), P("w/to-photos"));
    EXPECT_EQ(DeleteObject(P("w/to-photos"), off), kOk);
    EXPECT_FALSE(fs::is_symlink(P("w/to-photos")));
    EXPECT_TRUE(fs::exists(P("w/photos/2024/q.jpg")));
    EXPECT_EQ(DeleteObject(P("w/photos"), off), kOk);
    EXPECT_FALSE(fs::exists(P("w/photos")));
}

TEST_F(Ops, DeleteKeepsEveryRecycledCopy) {
    const RecycleOptions missing{true, P("store")};
    EXPECT_EQ(DeleteObject(P("w/a.txt"), missing), Fail(P("store") + " not dir"));
    Write(P("store"), "a file");
    EXPECT_EQ(DeleteObject(P("w/a.txt"), {true, P("store")}), Fail(P("store") + " not dir"));
    EXPECT_TRUE(fs::exists(P("w/a.txt")));

    fs::create_directories(P("tmpStorage"));
    const RecycleOptions on{true, P("tmpStorage")};
    EXPECT_EQ(DeleteObject(P("w/missing"), on), Fail("not exist"));
    SetOld(P("w/a.txt"));
    EXPECT_EQ(DeleteObject(P("w/a.txt"), on), kOk);
    Write(P("w/a.txt"), "second");
    EXPECT_EQ(DeleteObject(P("w/a.txt"), on), kOk);

    // Both deletions of the hour stay, each with its own content and a fresh time.
    std::vector<std::string> kept;
    for (const auto& e : fs::recursive_directory_iterator(P("tmpStorage/recycle")))
        if (e.is_regular_file()) {
            kept.push_back(Read(e.path()));
            EXPECT_LT(AgeSeconds(e.path()), 60) << e.path();
        }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"alpha", "second"}));

    // A folder keeps all of it, links and empty folders included, times refreshed.
    fs::create_directory_symlink("2024", P("w/photos/latest"));
    fs::create_directories(P("w/photos/blank"));
    SetOld(P("w/photos/2024/q.jpg"));
    SetOld(P("w/photos/blank"));
    const auto before = Tree(P("w/photos"));
    EXPECT_EQ(DeleteObject(P("w/photos"), on), kOk);
    EXPECT_FALSE(fs::exists(P("w/photos")));
    fs::path copy;
    for (const auto& e : fs::recursive_directory_iterator(P("tmpStorage/recycle")))
        if (e.path().filename() == "photos") copy = e.path();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(Tree(copy), before);
    EXPECT_LT(AgeSeconds(copy / "2024/q.jpg"), 60);
    EXPECT_LT(AgeSeconds(copy / "blank"), 60);
    EXPECT_TRUE(fs::is_symlink(copy / "latest"));
}

TEST_F(Ops, DeleteAcrossFileSystemsCopiesToTheRecycleFolder) {
    // /dev/shm is its own file system on these machines; skip where it is not.
    std::string pattern = "/dev/shm/qvhub-recycle-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data())) GTEST_SKIP();
    struct Remove {
        std::string p;
        ~Remove() { fs::remove_all(p); }
    } cleanup{pattern};
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(pattern.c_str(), &a), 0);
    ASSERT_EQ(::stat(P("w").c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "one file system";

    fs::create_symlink("p.jpg", P("w/photos/alias"));
    SetOld(P("w/photos/p.jpg"));
    const auto before = Tree(P("w/photos"));
    EXPECT_EQ(DeleteObject(P("w/photos"), {true, pattern}), kOk);
    EXPECT_FALSE(fs::exists(P("w/photos")));
    fs::path copy;
    for (const auto& e : fs::recursive_directory_iterator(pattern + "/recycle"))
        if (e.path().filename() == "photos") copy = e.path();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(Tree(copy), before);
    EXPECT_EQ(Read(copy / "p.jpg"), "jpeg");
    EXPECT_LT(AgeSeconds(copy / "p.jpg"), 60);
}

TEST_F(Ops, ExecModes) {
    const auto script = P("w/run.sh");
    const auto marker = P("w/ran");
    Write(script, "#!/bin/sh\necho ran > '" + marker + "'\n");
    fs::permissions(script, fs::perms(0644));
    struct Case {
        const char* mode;
        OpResult want;
    } refused[] = {{"4", Fail("operator 4 error")},
                   {"12", Fail("operator 12 error")},
                   {"", Fail("operator  error")}};
    for (const auto& c : refused)
        EXPECT_EQ(OperObjectExec(script, c.mode), c.want) << c.mode;
    EXPECT_EQ(OperObjectExec(P("w/none"), "1"), Fail("not exist"));

    EXPECT_EQ(OperObjectExec(script, "1"), kOk);
    EXPECT_EQ(fs::status(script).permissions(), fs::perms(0755));
    EXPECT_EQ(OperObjectExec(script, "2"), kOk);
    EXPECT_EQ(fs::status(script).permissions(), fs::perms(0644));

    EXPECT_EQ(OperObjectExec(script, "3"), kOk);
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(Read(marker), "ran\n");

    // Something that is no program fails to start, and says so.
    Write(P("w/junk"), std::string("\x01\x02\x03", 3));
    const auto junk = OperObjectExec(P("w/junk"), "3");
    EXPECT_EQ(junk.code, 1);
    EXPECT_TRUE(junk.message.starts_with("run failed: ")) << junk.message;
}

}  // namespace
}  // namespace qvhub::files::oper
