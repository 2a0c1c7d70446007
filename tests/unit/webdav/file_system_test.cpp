#include "webdav/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace qvhub::webdav {
namespace {

namespace fs = std::filesystem;

const std::string kAllDrives =
    "/A:|B:|C:|D:|E:|F:|G:|H:|I:|J:|K:|L:|M:|N:|O:|P:|Q:|R:|S:|T:|U:|V:|W:|X:|Y:|Z:|";

struct ResolveCase {
    std::string root;
    std::string name;
    std::optional<std::string> path;
};

TEST(Resolve, NamesMapOntoPathsOfTheRootString) {
    using std::nullopt;
    const ResolveCase cases[] = {
        // single root
        {"D:/share", "Docs/a.txt", "D:/share/Docs/a.txt"},
        {"D:/share", "", "D:/share/"},
        {"D:/share", "../x", nullopt},
        {"D:/share", "a/../../x", nullopt},
        {"D:/share", "a\\b", nullopt},
        {"D:/share", std::string("a\0b", 3), nullopt},
        {"", "a.txt", "./a.txt"},
        {"/", "x", "/x"},
        {"/", "/x", "/x"},
        {"/", "", "/"},
        {"/srv/share", "x/y", "/srv/share/x/y"},
        // every drive
        {kAllDrives, "C", "C:/"},
        {kAllDrives, "C/Windows", "C:/Windows"},
        {kAllDrives, "Q(x)/y", "Q:/y"},
        {kAllDrives, "", "/"},
        {kAllDrives, "c/Windows", nullopt},
        // directories side by side
        {"/C:/Users/ann/Docs|E:/media|", "Docs", "C:/Users/ann/Docs"},
        {"/C:/Users/ann/Docs|E:/media|", "Docs/a.txt", "C:/Users/ann/Docs/a.txt"},
        {"/C:/Users/ann/Docs|E:/media|", "media/film.mp4", "E:/media/film.mp4"},
        {"/C:/Users/ann/Docs|E:/media|", "Users/ann", nullopt},
        {"/C:/Users/ann/Docs|E:/media|", "C/Windows", nullopt},
        {"/C:/Users/ann/Docs|E:/media|", "docs/a.txt", nullopt},
        {"/C:/Users/ann/Docs|E:/media|", "Docs/../../x", nullopt},
        {"/C:/Users/ann/Docs||E:/media|", "media", "E:/media"},
        // labels come from the stored marker only
        {"/D:/data<Work>|", "data(Work)", "D:/data"},
        {"/D:/data<Work>|", "data(Work)/x", "D:/data/x"},
        {"/D:/data<Work>|", "data", "D:/data"},
        {"/D:/data<Work>|", "data/x", "D:/data/x"},
        {"/D:/data<Work>|", "data(Other)/x", nullopt},
        {"//srv/data(old)|", "data(old)/x", "/srv/data(old)/x"},
        {"//srv/data(old)|", "data/x", nullopt},
        {"//srv/data<new>|", "data(new)/x", "/srv/data/x"},
        {"/srv/data<new>|", "data/x", "/srv/data/x"},  // the first "/" may serve both
        {"/C<System>:|", "C(System)/Users", "C:/Users"},
        {"/C<System>:|", "C(System)", "C:/"},
        {"/C<System>:|", "C", "C:/"},
        // the first of two entries with one name wins; a drive wins over a folder
        {"//srv/a/x|/srv/b/x|", "x/f", "/srv/a/x/f"},
        {"/C:|/srv/C|", "C", "C:/"},
    };
    for (const auto& c : cases) {
        auto r = Resolve(c.root, c.name);
        SCOPED_TRACE(c.root + " + " + c.name);
        ASSERT_EQ(r.has_value(), c.path.has_value());
        if (r) {
            EXPECT_EQ(r->path, *c.path);
        }
    }
}

TEST(Resolve, DrivesGoThroughTheMapAndStayInsideTheirEntry) {
    DriveMap drives{{'C', "/mnt/c"}};
    auto r = Resolve(kAllDrives, "C/Windows/x", drives);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->base, "/mnt/c");
    EXPECT_EQ(r->rel, "Windows/x");
    r = Resolve(kAllDrives, "Z/x", drives);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->base);  // no drive Z here
    r = Resolve("/D:/data<Work>|", "data(Work)/x", {{'D', "/mnt/d"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->base, "/mnt/d/data");
    EXPECT_EQ(r->rel, "x");
    EXPECT_TRUE(Resolve("/srv/share", "", drives)->rootItself);
    EXPECT_TRUE(Resolve(kAllDrives, "", drives)->top);
}

class DirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "docs" / "sub");
        fs::create_directories(tmp / "drive_d" / "inside");
        fs::create_directories(tmp / "secret");
        Write(tmp / "docs" / "a.txt", "0123456789");
        Write(tmp / "secret" / "key", "k");
    }
    static void Write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string Multi() const {
        return "/" + (tmp / "docs").string() + "|D:|Z:|" + (tmp / "gone").string() + "|";
    }
    DriveMap Drives() const { return {{'D', (tmp / "drive_d").string()}}; }

    test::TempDir tmp;
};

// A fresh folder in /dev/shm when that is another file system than `near`'s; else none.
struct OtherFileSystem {
    explicit OtherFileSystem(const fs::path& near) {
        std::string pattern = "/dev/shm/qvhub-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        struct stat a{}, b{};
        if (::stat(near.c_str(), &a) == 0 && ::stat(pattern.c_str(), &b) == 0 && a.st_dev != b.st_dev)
            path = pattern;
        else
            ::rmdir(pattern.c_str());
    }
    ~OtherFileSystem() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

std::vector<std::string> Walk(FileSystem& dir, int depth, const std::string& name) {
    std::vector<std::string> seen;
    auto info = dir.Stat(name);
    EXPECT_TRUE(info);
    auto err = WalkFS(dir, depth, name, *info,
                      [&](const std::string& n, const FileInfo*, const FsError*) {
                          seen.push_back(n);
                          return std::optional<FsError>();
                      });
    EXPECT_FALSE(err);
    return seen;
}

TEST_F(DirTest, TopLevelOfAMultiRootListsTheEntriesThatExist) {
    Dir dir(Multi(), Drives());
    auto seen = Walk(dir, 1, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"", "docs", "D"}));
    auto all = Walk(dir, -1, "");
    std::set<std::string> got(all.begin(), all.end());
    EXPECT_EQ(got, (std::set<std::string>{"", "docs", "docs/sub", "docs/a.txt", "D",
                                          "D/inside"}));
}

TEST_F(DirTest, AVisitCanSkipAFolderOrEndTheWalk) {
    Write(tmp / "docs" / "sub" / "b", "bee");
    Dir dir((tmp / "docs").string());
    auto top = *dir.Stat("");
    std::vector<std::string> seen;
    auto err = WalkFS(dir, -1, "", top, [&](const std::string& n, const FileInfo*, const FsError*) {
        seen.push_back(n);
        return n == "sub" ? std::optional<FsError>(SkipDir()) : std::nullopt;
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "sub/b"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "a.txt"), 1);

    err = WalkFS(dir, -1, "", top, [&](const std::string& n, const FileInfo*, const FsError*) {
        return n == "sub/b" ? std::optional<FsError>(FsError{FsErrc::Other, "stop"})
                            : std::nullopt;
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "stop");
    // a file answering "skip" ends the walk with that value
    err = WalkFS(dir, -1, "", top, [&](const std::string& n, const FileInfo*, const FsError*) {
        return n == "a.txt" ? std::optional<FsError>(SkipDir()) : std::nullopt;
    });
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsSkipDir(*err));
}

TEST_F(DirTest, LabelledEntriesAreListedWithTheirLabel) {
    Dir dir("/" + (tmp / "docs").string() + "<Work>|", {});
    EXPECT_EQ(Walk(dir, 1, ""), (std::vector<std::string>{"", "docs(Work)"}));
    EXPECT_TRUE(dir.Stat("docs(Work)/a.txt"));
    EXPECT_TRUE(dir.Stat("docs/a.txt"));
}

TEST_F(DirTest, LinksLeadingOutOfTheEntryAreAbsent) {
    fs::create_directory_symlink(tmp / "secret", tmp / "docs" / "out");
    fs::create_symlink("../secret/key", tmp / "docs" / "rel");
    fs::create_directory_symlink("sub", tmp / "docs" / "in");
    for (const std::string& root : {Multi(), (tmp / "docs").string()}) {
        Dir dir(root, Drives());
        std::string p = root == Multi() ? "docs/" : "";
        SCOPED_TRACE(root);
        auto st = dir.Stat(p + "out/key");
        ASSERT_FALSE(st);
        EXPECT_TRUE(IsNotExist(st.error()));
        EXPECT_FALSE(dir.OpenFile(p + "rel", O_RDONLY, 0));
        EXPECT_FALSE(dir.OpenFile(p + "out/new", O_RDWR | O_CREAT, 0644));
        EXPECT_FALSE(fs::exists(tmp / "secret" / "new"));
        EXPECT_TRUE(dir.Stat(p + "in"));  // a link that stays inside works
        EXPECT_FALSE(dir.UpdateFile(p + "out/key", 1));
    }
}

TEST_F(DirTest, UnderTheRootOfTheMachineAbsoluteLinksWork) {
    fs::create_symlink(tmp / "docs" / "a.txt", tmp / "docs" / "abs");
    Dir all("/");
    auto st = all.Stat((tmp / "docs" / "abs").string());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 10);
}

TEST_F(DirTest, ALinkLoopEndsTheTraversal) {
    fs::create_directory_symlink(tmp / "docs", tmp / "docs" / "sub" / "loop");
    Dir dir((tmp / "docs").string());
    auto seen = Walk(dir, -1, "");
    std::set<std::string> got(seen.begin(), seen.end());
    EXPECT_EQ(got, (std::set<std::string>{"", "sub", "sub/loop", "a.txt"}));
}

TEST_F(DirTest, TheRootIsNeverRemovedOrRenamed) {
    Dir single((tmp / "docs").string());
    Dir multi(Multi(), Drives());
    for (FileSystem* d : {static_cast<FileSystem*>(&single), static_cast<FileSystem*>(&multi)}) {
        auto rm = d->RemoveAll("");
        ASSERT_FALSE(rm);
        EXPECT_EQ(rm.error().code, FsErrc::Invalid);
        EXPECT_FALSE(d->Rename("", "x"));
        EXPECT_EQ(MoveFiles(*d, "", "x", true).status, 403);
    }
    EXPECT_EQ(MoveFiles(single, "a.txt", "", true).status, 403);
    EXPECT_EQ(CopyFiles(single, "a.txt", "", true, 0, 0).status, 403);
    EXPECT_FALSE(single.RemoveAll("./"));  // "./" is the root too
    EXPECT_TRUE(fs::exists(tmp / "docs" / "a.txt"));
}

TEST_F(DirTest, OperationsOnNamesThatResolveToNothing) {
    Dir dir(Multi(), Drives());
    EXPECT_TRUE(IsNotExist(dir.Stat("nothere/x").error()));
    EXPECT_TRUE(IsNotExist(dir.Mkdir("nothere", 0755).error()));
    EXPECT_TRUE(IsNotExist(dir.RemoveAll("../x").error()));
    EXPECT_TRUE(IsNotExist(dir.Stat("Z/x").error()));  // no such drive
    EXPECT_TRUE(dir.UpdateFile("nothere", 5));
    EXPECT_TRUE(dir.RemoveAll("docs/none"));  // absent is no error
}

TEST_F(DirTest, FileOperations) {
    Dir dir((tmp / "docs").string());
    ASSERT_TRUE(dir.Mkdir("new", 0750));
    EXPECT_EQ(dir.Mkdir("new", 0750).error().code, FsErrc::Exist);
    EXPECT_TRUE(dir.Stat("new")->isDir);
    {
        auto f = dir.OpenFile("new/f", O_RDWR | O_CREAT | O_TRUNC, 0640);
        ASSERT_TRUE(f);
        EXPECT_EQ(*(*f)->Write(std::string_view("hello")), 5u);
        EXPECT_EQ(*(*f)->Seek(0, SEEK_SET), 0);
        char buf[8];
        EXPECT_EQ(*(*f)->Read(buf), 5u);
        EXPECT_TRUE((*f)->Close());
    }
    auto info = dir.Stat("new/f");
    EXPECT_EQ(info->size, 5);
    EXPECT_EQ(info->mode & 0777, 0640u);
    EXPECT_EQ(info->name, "f");
    ASSERT_TRUE(dir.UpdateFile("new/f", 1'000'000));
    EXPECT_EQ(dir.Stat("new/f")->modTimeNs, 1'000'000LL * 1'000'000'000);
    ASSERT_TRUE(dir.Rename("new/f", "g"));
    EXPECT_TRUE(fs::exists(tmp / "docs" / "g"));
    ASSERT_TRUE(dir.RemoveAll("new"));
    EXPECT_FALSE(fs::exists(tmp / "docs" / "new"));
}

TEST_F(DirTest, CopyAndMoveAnswerTheirStatus) {
    Dir dir((tmp / "docs").string());
    struct Case {
        const char* dst;
        bool overwrite;
        int status;
    };
    const Case copies[] = {
        {"missing/parent/b.txt", true, 409},
        {"sub", false, 412},
        {"new.txt", false, 201},
        {"new.txt", true, 204},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.dst);
        EXPECT_EQ(CopyFiles(dir, "a.txt", c.dst, c.overwrite, 0, 0).status, c.status);
    }
    EXPECT_EQ(CopyFiles(dir, "none", "x", false, 0, 0).status, 404);

    const Case moves[] = {
        {"sub", false, 412},
        {"moved.txt", false, 201},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(c.dst);
        EXPECT_EQ(MoveFiles(dir, "new.txt", c.dst, c.overwrite).status, c.status);
    }
    // over an existing folder: the folder goes only once the move worked
    EXPECT_EQ(MoveFiles(dir, "moved.txt", "sub", true).status, 204);
    EXPECT_TRUE(fs::is_regular_file(tmp / "docs" / "sub"));
    EXPECT_EQ(MoveFiles(dir, "none", "a.txt", true).status, 403);
    EXPECT_TRUE(fs::exists(tmp / "docs" / "a.txt"));
    for (const auto& e : fs::directory_iterator(tmp / "docs"))
        EXPECT_EQ(e.path().filename().string().rfind(".qvhub-move-", 0), std::string::npos);
}

TEST_F(DirTest, ACopyKeepsContentAndRights) {
    Dir dir((tmp / "docs").string());
    fs::permissions(tmp / "docs" / "a.txt", fs::perms(0640));
    Write(tmp / "docs" / "sub" / "b", "bee");
    EXPECT_EQ(CopyFiles(dir, "", "../x", false, -1, 0).status, 403);
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_EQ(CopyFiles(dir, "sub", "copy", false, -1, 0).status, 201);
    EXPECT_TRUE(fs::exists(tmp / "docs" / "copy" / "b"));
    EXPECT_EQ(CopyFiles(dir, "sub", "empty", false, 0, 0).status, 201);
    EXPECT_TRUE(fs::is_empty(tmp / "docs" / "empty"));
    EXPECT_EQ(CopyFiles(dir, "a.txt", "c.txt", false, 0, 0).status, 201);
    std::ifstream in(tmp / "docs" / "c.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(fs::status(tmp / "docs" / "c.txt").permissions(), fs::perms(0640));
}

TEST_F(DirTest, ACollectionIsNotCopiedIntoItself) {
    Dir dir((tmp / "docs").string());
    EXPECT_EQ(CopyFiles(dir, "", "sub/again", false, -1, 0).status, 403);
    EXPECT_EQ(CopyFiles(dir, "sub", "sub/again", false, -1, 0).status, 403);
    EXPECT_EQ(CopyFiles(dir, "sub", "sub", true, -1, 0).status, 403);
    // nor onto a folder above it, which would go before the copy begins
    Write(tmp / "docs" / "sub" / "b", "bee");
    EXPECT_EQ(CopyFiles(dir, "sub/b", "sub", true, 0, 0).status, 403);
    EXPECT_EQ(CopyFiles(dir, "sub/b", "", true, 0, 0).status, 403);
    EXPECT_EQ(MoveFiles(dir, "sub/b", "sub", true).status, 403);
    EXPECT_TRUE(fs::exists(tmp / "docs" / "sub" / "b"));
    EXPECT_FALSE(fs::exists(tmp / "docs" / "sub" / "again"));
    EXPECT_TRUE(fs::exists(tmp / "docs" / "sub"));
}

TEST(CopyFiles, StopsAThousandLevelsDown) {
    // Deep trees are made in memory where there is a memory file system: much faster.
    std::error_code ec;
    std::string pattern = (fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                             : fs::temp_directory_path()) /
                          "qvhub-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    fs::path top = pattern;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{top};
    // deep/d/d/... with 1000 levels below the copied folder
    std::string p = (top / "deep").string();
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i) {
        p += "/d";
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    }
    Dir dir(top.string());
    auto r = CopyFiles(dir, "deep", "copy", false, -1, 0);
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "webdav: recursion too deep");
    // everything above the 1000th level was copied: 999 levels below the copy
    std::string copied = (top / "copy").string();
    for (int i = 0; i < 999; ++i) copied += "/d";
    EXPECT_TRUE(fs::is_directory(copied));
    EXPECT_FALSE(fs::exists(copied + "/d"));
}

TEST_F(DirTest, AMoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    OtherFileSystem other(tmp.path());
    if (other.path.empty()) GTEST_SKIP() << "one file system only";
    const fs::path& remote = other.path;

    fs::create_directories(remote / "r" / "old");
    Write(remote / "r" / "old" / "keep", "old");
    Write(tmp / "docs" / "sub" / "b", "bee");
    Dir dir("/" + (tmp / "docs").string() + "|" + (remote / "r").string() + "|");
    EXPECT_EQ(MoveFiles(dir, "docs/sub", "r/moved", false).status, 201);
    EXPECT_TRUE(fs::exists(remote / "r" / "moved" / "b"));
    EXPECT_FALSE(fs::exists(tmp / "docs" / "sub"));
    EXPECT_EQ(MoveFiles(dir, "docs/a.txt", "r/old", true).status, 204);
    EXPECT_TRUE(fs::is_regular_file(remote / "r" / "old"));
    EXPECT_FALSE(fs::exists(tmp / "docs" / "a.txt"));
    for (const auto& e : fs::directory_iterator(remote / "r"))
        EXPECT_EQ(e.path().filename().string().rfind(".qvhub-move-", 0), std::string::npos);
}

// A FIFO, a device and a socket in the share: their content is never opened, neither for
// reading (which would block on a FIFO without a writer) nor for writing.
TEST_F(DirTest, SpecialFilesAreNeverOpened) {
    ASSERT_EQ(::mkfifo((tmp / "docs" / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", tmp / "docs" / "dev");
    const std::string sock = (tmp / "docs" / "sock").string();
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Dir dir("/", {});
    const std::string base = (tmp / "docs").string().substr(1) + "/";
    struct Case {
        const char* name;
        int flags;
    };
    const Case cases[] = {{"fifo", O_RDONLY}, {"fifo", O_RDWR}, {"fifo", O_RDWR | O_CREAT},
                          {"dev", O_RDONLY},  {"dev", O_RDWR},  {"sock", O_RDONLY}};
    for (const auto& c : cases) {
        auto f = dir.OpenFile(base + c.name, c.flags, 0644);
        ASSERT_FALSE(f) << c.name << " " << c.flags;
        EXPECT_EQ(f.error().code, FsErrc::Special) << c.name << " " << f.error().message;
    }
    // Listed with their kind; regular files and folders still open.
    auto info = dir.Stat(base + "fifo");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->special);
    EXPECT_FALSE(dir.Stat(base + "a.txt")->special);
    EXPECT_TRUE(dir.OpenFile(base + "a.txt", O_RDONLY, 0));
    EXPECT_TRUE(dir.OpenFile(base + "sub", O_RDONLY, 0));
    // A copy of a folder with a FIFO in it is refused at the FIFO, not stalled.
    EXPECT_EQ(CopyFiles(dir, base + "fifo", base + "copy", false, kInfiniteDepth, 0).status, 403);
    ::close(s);
}

TEST_F(DirTest, LstatSeesTheLinkItself) {
    fs::create_symlink(tmp / "secret", tmp / "docs" / "out");
    Dir dir((tmp / "docs").string());
    EXPECT_TRUE(IsNotExist(dir.Stat("out").error()));  // it leads out of the root
    auto l = dir.Lstat("out");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->isLink);
    EXPECT_EQ(l->name, "out");
}

// What a network thread may open itself: a regular file whose look-up is cached. Anything
// else is left to a worker, which answers it the usual way.
TEST_F(DirTest, OnlyCachedRegularFilesOpenWithoutAWorker) {
    ASSERT_EQ(::mkfifo((tmp / "docs" / "fifo").c_str(), 0644), 0);
    fs::create_symlink(tmp / "secret" / "key", tmp / "docs" / "out");
    Dir dir((tmp / "docs").string());
    ASSERT_TRUE(dir.Stat("a.txt"));  // now in the cache
    auto f = dir.OpenCached("a.txt");
    ASSERT_TRUE(f) << f.error().message;
    std::array<char, 16> buf{};
    EXPECT_EQ(*(*f)->Read(buf), 10u);
    for (const char* name : {"", "sub", "fifo", "out", "missing", "../secret/key"}) {
        auto other = dir.OpenCached(name);
        ASSERT_FALSE(other) << name;
        EXPECT_EQ(other.error().code, FsErrc::WouldBlock) << name;
    }
}

// What a DELETE keeps: a link is taken as the link, never what it leads to, and a folder
// is moved whole.
TEST_F(DirTest, TakeOutMovesTheItemItself) {
    test::TempDir bin;
    fs::create_symlink(tmp / "secret", tmp / "docs" / "out");
    Write(tmp / "docs" / "sub" / "f", "inner");
    Dir dir((tmp / "docs").string());
    auto moved = dir.TakeOut("out", (bin / "out").string());
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(*moved);
    EXPECT_TRUE(fs::is_symlink(bin / "out"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tmp / "docs" / "out")));
    EXPECT_TRUE(fs::exists(tmp / "secret" / "key"));
    ASSERT_TRUE(dir.TakeOut("sub", (bin / "sub").string()));
    EXPECT_TRUE(fs::exists(bin / "sub" / "f"));
    EXPECT_FALSE(fs::exists(tmp / "docs" / "sub"));
    // Nothing is replaced, and the root itself never goes.
    Write(bin / "taken", "x");
    EXPECT_EQ(dir.TakeOut("a.txt", (bin / "taken").string()).error().code, FsErrc::Exist);
    EXPECT_EQ(dir.TakeOut("", (bin / "root").string()).error().code, FsErrc::Invalid);
    // A name below a link that leads out is not there at all.
    fs::create_symlink(tmp / "secret", tmp / "docs" / "out2");
    EXPECT_TRUE(IsNotExist(dir.TakeOut("out2/key", (bin / "key").string()).error()));
    EXPECT_FALSE(fs::exists(bin / "key"));
}

// Across file systems the item is copied: links as links, holes kept, nothing read that
// a link leads to; the item stays for the caller to remove.
TEST_F(DirTest, TakeOutAcrossFileSystemsCopiesWithoutFollowing) {
    OtherFileSystem other(tmp.path());
    if (other.path.empty()) GTEST_SKIP() << "one file system only";
    const fs::path& bin = other.path;

    fs::create_directories(tmp / "docs" / "tree");
    fs::create_symlink(tmp / "secret", tmp / "docs" / "tree" / "out");
    ASSERT_EQ(::mkfifo((tmp / "docs" / "tree" / "fifo").c_str(), 0644), 0);
    {
        int fd = ::open((tmp / "docs" / "tree" / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, 256 << 20), 3);
        ::close(fd);
    }
    Dir dir((tmp / "docs").string());
    auto kept = dir.TakeOut("tree", (bin / "tree").string());
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::is_symlink(bin / "tree" / "out"));
    EXPECT_FALSE(fs::exists(bin / "tree" / "fifo"));
    struct stat sp{};
    ASSERT_EQ(::stat((bin / "tree" / "sparse").c_str(), &sp), 0);
    EXPECT_EQ(sp.st_size, (256 << 20) + 3);
    EXPECT_LT(sp.st_blocks * 512, 1 << 20);  // the hole stayed a hole
    EXPECT_TRUE(fs::exists(tmp / "docs" / "tree"));
}

}  // namespace
}  // namespace qvhub::webdav
