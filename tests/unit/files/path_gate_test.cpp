#include "files/path_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;

core::DirentPermisson Grant(std::string dir, bool readOnly = false, bool noDelete = false) {
    core::DirentPermisson d;
    d.Dir = std::move(dir);
    d.ReadOnly = readOnly;
    d.NoDelete = noDelete;
    return d;
}

// A tree with granted, read-only, undeletable and foreign folders, and links between them.
class GateTree : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"a/x/y", "ab/x", "ro/sub", "nd", "rond", "out"})
            fs::create_directories(tmp_ / d);
        std::ofstream(tmp_ / "out" / "secret") << "s";
        fs::create_directory_symlink("../out", tmp_ / "a" / "link-out");
        fs::create_directory_symlink("../ro", tmp_ / "a" / "link-in");
        fs::create_directory_symlink("x", tmp_ / "a" / "link-here");
        fs::create_symlink(R() + "/out/new-file", tmp_ / "a" / "dangling");
        fs::create_symlink("loop", tmp_ / "a" / "loop");
        fs::create_directory_symlink("a", tmp_ / "outlink");
        grants_ = {Grant(R() + "/a"), Grant(R() + "/ro", true), Grant(R() + "/ro/sub"),
                   Grant(R() + "/nd", false, true), Grant(R() + "/rond", true, true)};
    }
    std::string R() const { return tmp_.path().string(); }
    GateResult Check(const std::string& path, std::string_view op) const {
        return CheckPath(Grants{grants_, false}, path, op);
    }

    test::TempDir tmp_;
    std::vector<core::DirentPermisson> grants_;
};

TEST_F(GateTree, DecidesEveryRule) {
    struct Case {
        const char* path;  // "@" stands for the tree's own folder
        std::string_view op;
        int code;           // 0 allowed
        const char* gated;  // the path operations get ("@" as above), when allowed
    } cases[] = {
        {"@/a", kOpGet, 0, "@/a"},
        {"@/a/x/y", kOpGet, 0, "@/a/x/y"},
        {"@/ab", kOpGet, 1002, nullptr},  // prefix only on "/" boundaries
        {"@/ab/x", kOpGet, 1002, nullptr},
        {"@/A/x", kOpGet, 1002, nullptr},  // letter case counts
        {"@\\a\\x", kOpGet, 0, "@/a/x"},
        {"@//a/./x/", kOpGet, 0, "@/a/x"},
        {"@/a/../ab", kOpGet, 1002, nullptr},
        {"@/a/x/../../ro/sub", kOpUpload, 0, "@/ro/sub"},
        {"@/../../../../../../../..", kOpGet, 1002, nullptr},
        {"@/a/new/deeper", kOpCreateFolder, 0, "@/a/new/deeper"},  // need not exist
        // Read-only and no-delete; nested entries AND their flags.
        {"@/ro/c", kOpGet, 0, "@/ro/c"},
        {"@/ro/c", kOpUpload, 1005, nullptr},
        {"@/ro/c", kOpRename, 1005, nullptr},
        {"@/ro/c", kOpExec, 1005, nullptr},
        {"@/ro/sub/x", kOpUpload, 0, "@/ro/sub/x"},
        {"@/rond/x", kOpDelete, 1005, nullptr},
        {"@/nd/x", kOpDelete, 1009, nullptr},
        {"@/nd/x", kOpMove, 0, "@/nd/x"},
        {"@/a/x", kOpDelete, 0, "@/a/x"},
        {"@/a/x", "list", 0, "@/a/x"},  // a class of its own reads only the path
        {"@/out", "list", 1002, nullptr},
        // The request decoded its values once; the gate never decodes again, so what
        // looks like an escape is part of a name.
        {"@/a%2fx", kOpGet, 1002, nullptr},  // a sibling of "a", not a/x
        {"@%2Fa%2Fx%2Fy", kOpGet, 1002, nullptr},
        {"@/a/x%2fy", kOpCreateFile, 0, "@/a/x%2fy"},
        {"@/a/x%2F..%2F..%2Fout", kOpUpload, 0, "@/a/x%2F..%2F..%2Fout"},
        {"@/a/x%zz", kOpGet, 0, "@/a/x%zz"},
        {"@/a/100%", kOpGet, 0, "@/a/100%"},
        {"@/a/x%2f%00/../../out", kOpGet, 1002, nullptr},
        {"@/a/%2e%2e/out", kOpGet, 0, "@/a/%2e%2e/out"},
        // Links: where the path really lies counts.
        {"@/a/link-out", kOpGet, 1002, nullptr},
        {"@/a/link-out/secret", kOpDownload, 1002, nullptr},
        {"@/a/link-out", kOpDelete, 1002, nullptr},
        {"@/a/dangling", kOpUpload, 1002, nullptr},
        {"@/a/loop", kOpGet, 1002, nullptr},
        {"@/a/link-in/f", kOpGet, 0, "@/a/link-in/f"},
        {"@/a/link-in/f", kOpUpload, 1005, nullptr},  // lands in the read-only grant
        {"@/a/link-here/y", kOpUpload, 0, "@/a/link-here/y"},
        {"@/outlink/x", kOpGet, 1002, nullptr},  // named outside, though it leads inside
        // Empty and relative paths.
        {"", kOpGet, 0, ""},
        {"", kOpUpload, 1002, nullptr},
        {"", kOpDelete, 1002, nullptr},
        {"a/x", kOpGet, 1002, nullptr},
        {"./a", kOpGet, 1002, nullptr},
    };
    auto at = [&](const char* p) {
        std::string s = p;
        if (s.starts_with('@')) s = R() + s.substr(1);
        return s;
    };
    for (const auto& k : cases) {
        const auto path = at(k.path);
        const auto what = std::string(k.op) + " " + path;
        const auto r = Check(path, k.op);
        if (k.code == 0) {
            ASSERT_TRUE(r) << what << ": " << r.error().message;
            EXPECT_EQ(r->Path(), at(k.gated)) << what;
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().code, k.code) << what;
        }
    }
}

TEST_F(GateTree, ANulByteIsRefused) {
    EXPECT_EQ(Check(R() + std::string("/a/x\0/../../out", 15), kOpGet).error().code, 1002);
}

TEST_F(GateTree, RefusalMessagesCarryThePathAsPassed) {
    const std::string passed = R() + "/ab%2fx";
    EXPECT_EQ(Check(passed, kOpGet).error(),
              (GateRefusal{1002, std::string(web::kMsgNoPathRight) + passed}));
    EXPECT_EQ(Check(R() + "/ro/c", kOpUpload).error(),
              (GateRefusal{1005, std::string(web::kMsgReadOnly)}));
    EXPECT_EQ(Check(R() + "/nd/c", kOpDelete).error(),
              (GateRefusal{1009, std::string(web::kMsgNoDeleteRight)}));
}

TEST_F(GateTree, TheWholeMachineEntryDecidesAlone) {
    const std::vector<core::DirentPermisson> grants = {Grant(R() + "/a"), Grant("/", true)};
    EXPECT_EQ(CheckPath(Grants{grants}, R() + "/a/x", kOpUpload).error().code, 1005);
    EXPECT_TRUE(CheckPath(Grants{grants}, R() + "/out/secret", kOpGet));
    EXPECT_TRUE(CheckPath(Grants{grants}, R() + "/a/link-out/secret", kOpGet));
}

TEST_F(GateTree, EverythingForNologinNothingForStrangers) {
    const Grants everything{{}, true};
    for (auto op : {kOpGet, kOpUpload, kOpDelete}) {
        EXPECT_TRUE(CheckPath(everything, R() + "/out/secret", op)) << op;
        EXPECT_TRUE(CheckPath(everything, R() + "/a/link-out", op)) << op;
        EXPECT_EQ(CheckPath(Grants{}, R() + "/a", op).error().code, 1002) << op;
    }
    EXPECT_EQ(CheckPath(everything, "out", kOpGet).error().code, 1002);
    EXPECT_TRUE(CheckPath(everything, "", kOpGet)->IsRoots());
    EXPECT_TRUE(CheckPath(Grants{}, "", kOpGet)->IsRoots());
}

TEST_F(GateTree, AGrantedFolderReachedThroughALinkStillContainsItsTree) {
    fs::create_directory_symlink(tmp_ / "a", tmp_ / "via");
    const std::vector<core::DirentPermisson> grants = {Grant(R() + "/via")};
    EXPECT_EQ(CheckPath(Grants{grants}, R() + "/via/x/y", kOpUpload)->Path(), R() + "/via/x/y");
    EXPECT_EQ(CheckPath(Grants{grants}, R() + "/via/link-out", kOpGet).error().code, 1002);
}

TEST(CheckUserPath, MatchesOnSeparatorsAndAndsTheFlags) {
    const std::vector<core::DirentPermisson> grants = {
        Grant("/d/a", true, true), Grant("/d/a/b", false, true), Grant("/e", true)};
    struct Case {
        const char* path;
        PathRights want;
    } cases[] = {
        {"/d/a", {true, true, true}},      {"/d/a/x", {true, true, true}},
        {"/d/a/b/x", {false, true, true}}, {"/d/ab", {false, false, false}},
        {"/e/x", {true, false, true}},     {"/", {false, false, false}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(CheckUserPath(grants, k.path), k.want) << k.path;
}

TEST(FileSwitches, GlobalThenUser) {
    core::TotalAllData live;
    core::UserInfo on, off;
    on.Username = "on";
    on.LocalFileSwitch = true;
    off.Username = "off";
    live.UserInfo = {on, off};
    live.BasicData.FileSwitch = false;
    for (const char* user : {"on", "nologin", "nobody", ""}) {
        const auto s = GetFileSwitchStatus(live, user);
        EXPECT_FALSE(s.ok) << user;
        EXPECT_EQ(s.message, "未开启文件管理服务") << user;
    }
    live.BasicData.FileSwitch = true;
    EXPECT_TRUE(GetFileSwitchStatus(live, "on").ok);
    EXPECT_TRUE(GetFileSwitchStatus(live, "nologin").ok);
    EXPECT_TRUE(GetFileSwitchStatus(live, "nobody").ok);  // the path gate refuses it
    const auto s = GetFileSwitchStatus(live, "off");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, "未激活文件服务");
}

}  // namespace
}  // namespace qvhub::files
