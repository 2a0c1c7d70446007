#include "core/tmp_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/working_dir.h"

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 2'000'000'000;
constexpr std::int64_t kAge = 60;

void Touch(const fs::path& path, std::int64_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeFile(const fs::path& path, std::int64_t mtime, const std::string& content = "x") {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    Touch(path, mtime);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary-storage folder and a fake program folder beside it.
class TmpCleanerTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_);
        fs::create_directories(program_);
    }

    TmpCleanerOptions Options(std::string path, std::int64_t age = kAge,
                              std::int64_t now = kNow) const {
        return {.settings =
                    [path, age] {
                        return TmpStorageSettings{path, age};
                    },
                .now = [now] { return now; },
                .programDir = program_};
    }

    // One pass, with the records it wrote.
    std::pair<TmpPass, std::string> Pass(const TmpCleanerOptions& options) const {
        testing::internal::CaptureStdout();
        const auto result = CleanTmpStorageOnce(options);
        return {result, testing::internal::GetCapturedStdout()};
    }

    test::TempDir dir_;
    fs::path root_ = dir_ / "data/tmpStorage";
    fs::path program_ = dir_ / "app";
};

TEST_F(TmpCleanerTest, OnePassDeletesOldEntriesAndEmptyOldFoldersButKeepsTheFolder) {
    const std::int64_t old = kNow - 3600, fresh = kNow - 10;
    MakeFile(root_ / "old.txt", old);
    MakeFile(root_ / "fresh.txt", fresh);
    MakeFile(root_ / "admin/123/pack.zip", old);
    MakeFile(root_ / "admin/123/new.zip", fresh);
    MakeFile(root_ / "recycle/2026121711/C/docs/a.doc", old);
    fs::create_directories(root_ / "emptyOld");
    fs::create_directories(root_ / "emptyFresh");
    Touch(root_ / "emptyOld", old);
    Touch(root_ / "emptyFresh", fresh);
    for (const auto* d : {"admin/123", "admin", "recycle/2026121711/C/docs", "recycle/2026121711/C",
                          "recycle/2026121711", "recycle"})
        Touch(root_ / d, old);
    Touch(root_, old);

    const auto [result, log] = Pass(Options(root_.string()));

    EXPECT_EQ(result, TmpPass::Cleaned);
    EXPECT_FALSE(fs::exists(root_ / "old.txt"));
    EXPECT_FALSE(fs::exists(root_ / "admin/123/pack.zip"));
    EXPECT_FALSE(fs::exists(root_ / "recycle/2026121711/C/docs/a.doc"));
    EXPECT_FALSE(fs::exists(root_ / "emptyOld"));
    EXPECT_TRUE(fs::exists(root_ / "fresh.txt"));
    EXPECT_TRUE(fs::exists(root_ / "admin/123/new.zip"));
    EXPECT_TRUE(fs::exists(root_ / "emptyFresh"));
    // Emptied during the pass: goes on a later one, not this one.
    EXPECT_TRUE(fs::exists(root_ / "recycle/2026121711/C/docs"));
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_NE(log.find("[I] delete " + (root_ / "old.txt").string() + " success\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[I] delete " + (root_ / "emptyOld").string() + " success\n"),
              std::string::npos)
        << log;

    // The folder itself stays even when it is empty and old.
    fs::remove_all(root_);
    fs::create_directories(root_);
    Touch(root_, old);
    EXPECT_EQ(Pass(Options(root_.string())).first, TmpPass::Cleaned);
    EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(TmpCleanerTest, AFolderGoesOnTheFirstPassAfterItsLastFileIsOldEnough) {
    const auto realNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    MakeFile(root_ / "upload/part.bin", realNow - 3600);
    Touch(root_ / "upload", realNow - 3600);

    Pass(Options(root_.string(), kAge, realNow));
    EXPECT_FALSE(fs::exists(root_ / "upload/part.bin"));
    ASSERT_TRUE(fs::is_directory(root_ / "upload"));  // its time is now the deletion's

    Pass(Options(root_.string(), kAge, realNow));
    EXPECT_TRUE(fs::is_directory(root_ / "upload"));

    Pass(Options(root_.string(), kAge, realNow + kAge + 5));
    EXPECT_FALSE(fs::exists(root_ / "upload"));
    EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(TmpCleanerTest, AnEntryExactlyAsOldAsTheLimitIsDeleted) {
    struct Case {
        std::int64_t age;
        std::int64_t mtime;
        bool deleted;
    };
    const Case cases[] = {
        {60, kNow - 60, true},  {60, kNow - 59, false},      {60, kNow - 61, true},
        {60, kNow + 30, false}, {43200, kNow - 43200, true}, {43200, kNow - 43199, false},
    };
    for (const auto& c : cases) {
        MakeFile(root_ / "f", c.mtime);
        fs::create_directories(root_ / "d");
        Touch(root_ / "d", c.mtime);
        Pass(Options(root_.string(), c.age));
        EXPECT_EQ(!fs::exists(root_ / "f"), c.deleted) << c.age << " " << kNow - c.mtime;
        EXPECT_EQ(!fs::exists(root_ / "d"), c.deleted) << c.age << " " << kNow - c.mtime;
        fs::remove_all(root_ / "f");
        fs::remove_all(root_ / "d");
    }
}

TEST_F(TmpCleanerTest, APathWithoutTheFolderNameIsNeverCleaned) {
    const fs::path other = dir_ / "data/cache";
    MakeFile(other / "old.txt", kNow - 3600);

    const auto [result, log] = Pass(Options(other.string()));

    EXPECT_EQ(result, TmpPass::Refused);
    EXPECT_TRUE(fs::exists(other / "old.txt"));
    EXPECT_NE(log.find("[E] tmpStoragePath:" + other.string() + ", tmpStorageTime:60 error\n"),
              std::string::npos)
        << log;
}

TEST_F(TmpCleanerTest, LinksArePassedOverOrRemovedAsLinksAndTheirTargetsStay) {
    const std::int64_t old = kNow - 3600;
    const fs::path outside = dir_ / "outside";
    MakeFile(outside / "secret.txt", old, "keep me");
    MakeFile(outside / "sub/deep.txt", old, "keep me too");
    Touch(outside / "sub", old);
    fs::create_directory_symlink(outside, root_ / "oldDirLink");
    fs::create_directory_symlink(outside / "sub", root_ / "freshDirLink");
    fs::create_symlink(outside / "secret.txt", root_ / "oldFileLink");
    Touch(root_ / "oldDirLink", old);
    Touch(root_ / "freshDirLink", kNow);
    Touch(root_ / "oldFileLink", old);

    Pass(Options(root_.string()));

    EXPECT_FALSE(fs::is_symlink(root_ / "oldDirLink"));
    EXPECT_FALSE(fs::is_symlink(root_ / "oldFileLink"));
    EXPECT_TRUE(fs::is_symlink(root_ / "freshDirLink"));
    EXPECT_EQ(ReadAll(outside / "secret.txt"), "keep me");
    EXPECT_EQ(ReadAll(outside / "sub/deep.txt"), "keep me too");
    EXPECT_TRUE(fs::is_directory(outside / "sub"));
}

TEST_F(TmpCleanerTest, FoldersThatHoldTheRootOrTheProgramAreRefused) {
    const fs::path links = dir_ / "links";
    fs::create_directories(links / "toRoot");
    fs::create_directories(links / "toProgram");
    fs::create_directories(links / "toParent");
    fs::create_directory_symlink("/", links / "toRoot/tmpStorage");
    fs::create_directory_symlink(program_, links / "toProgram/tmpStorage");
    fs::create_directory_symlink(dir_.path(), links / "toParent/tmpStorage");

    struct Case {
        std::string configured;
        bool refused;
    };
    const Case cases[] = {
        {"/", true},
        {"/tmpStorage/..", true},
        {"/tmpStorage/../home", true},
        {(root_ / "../../app").string(), true},
        {(program_ / "tmpStorage/..").string(), true},
        {(links / "toRoot/tmpStorage").string(), true},
        {(links / "toProgram/tmpStorage").string(), true},
        {(links / "toParent/tmpStorage").string(), true},
        {root_.string(), false},
        {(root_ / "../tmpStorage/").string(), false},
        {(program_ / "tmpStorage").string(), false},  // missing: nothing to clean
    };
    for (const auto& c : cases) {
        const auto resolved = ResolveTmpStorageRoot(c.configured, program_);
        EXPECT_EQ(!resolved, c.refused) << c.configured;
    }
    EXPECT_EQ(ResolveTmpStorageRoot(root_.string(), program_), fs::canonical(root_));
    EXPECT_EQ(ResolveTmpStorageRoot((program_ / "tmpStorage").string(), program_), fs::path{});
    {
        test::WorkingDir cwd(root_.parent_path());
        EXPECT_EQ(ResolveTmpStorageRoot("./tmpStorage", program_), fs::canonical(root_));
        EXPECT_FALSE(ResolveTmpStorageRoot("./tmpStorage/..", program_));
    }

    // A refused folder is left alone, whatever it holds.
    MakeFile(program_ / "qvhub-service", kNow - 3600);
    const auto [result, log] = Pass(Options((links / "toProgram/tmpStorage").string()));
    EXPECT_EQ(result, TmpPass::Refused);
    EXPECT_TRUE(fs::exists(program_ / "qvhub-service"));
    EXPECT_NE(
        log.find("[E] tmpStoragePath:" + (links / "toProgram/tmpStorage").string() + " refused: "),
        std::string::npos)
        << log;
}

TEST_F(TmpCleanerTest, AMissingFolderOrAFileIsSkippedQuietly) {
    const fs::path missing = dir_ / "none/tmpStorage";
    const fs::path file = dir_ / "file/tmpStorage";
    MakeFile(file, kNow - 3600);
    for (const auto& path : {missing, file}) {
        const auto [result, log] = Pass(Options(path.string()));
        EXPECT_EQ(result, TmpPass::Skipped) << path;
        EXPECT_EQ(log, "") << path;
    }
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(TmpCleanerTest, TheTaskPassesAtOnceAndStopsWhenAsked) {
    MakeFile(root_ / "old.txt", kNow - 3600);
    std::promise<void> firstPass;
    auto options = Options(root_.string());
    options.settings = [&, path = root_.string(), called = false]() mutable {
        if (!called) firstPass.set_value();
        called = true;
        return TmpStorageSettings{path, kAge};
    };
    testing::internal::CaptureStdout();
    {
        std::jthread task([&](std::stop_token stop) { cleartmpStorage(stop, options); });
        firstPass.get_future().wait();
    }  // stop and join: the 60-second pause ends at once
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(root_ / "old.txt"));
}

TEST(UpgradeLeftovers, RemovedFromTheWorkingDirectoryWithARecordEach) {
    test::TempDir dir;
    test::WorkingDir cwd(dir.path());
    for (const auto* name : {"upgrade.lock", "conf/cert.pem.qv", "qvhub64-daemon.qv",
                             "qvhub-service", "conf/cert.pem"})
        MakeFile(name, kNow);
    fs::create_directories("ReadMe.txt.qv/inner");  // cannot be removed as a file

    testing::internal::CaptureStdout();
    ClearUpgradeCacheFile();
    const auto log = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(fs::exists("upgrade.lock"));
    EXPECT_FALSE(fs::exists("conf/cert.pem.qv"));
    EXPECT_FALSE(fs::exists("qvhub64-daemon.qv"));
    EXPECT_TRUE(fs::exists("qvhub-service"));
    EXPECT_TRUE(fs::exists("conf/cert.pem"));
    EXPECT_TRUE(fs::exists("ReadMe.txt.qv/inner"));
    EXPECT_NE(log.find("[I] clear tmp file(./upgrade.lock) success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I] clear tmp file(conf/cert.pem.qv) success\n"), std::string::npos);
    EXPECT_NE(log.find("[W] clear tmp file(ReadMe.txt.qv) failed:"), std::string::npos);
    // The lock file first, the unreadable leftover after it, the rest later.
    EXPECT_LT(log.find("upgrade.lock"), log.find("ReadMe.txt.qv"));
    EXPECT_LT(log.find("ReadMe.txt.qv"), log.find("conf/cert.pem.qv"));

    // Nothing left: nothing written.
    fs::remove_all("ReadMe.txt.qv");
    testing::internal::CaptureStdout();
    ClearUpgradeCacheFile();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qvhub::core
