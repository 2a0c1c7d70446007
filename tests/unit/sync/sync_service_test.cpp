#include "sync/sync_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A fake clock that also counts the loop's sleeps and knows when the last one ends, so a
// test can step one tick and wait until the loop has handled it.
class StepClock final : public platform::Clock {
  public:
    WallTime Now() const override { return fake_.Now(); }
    Instant Steady() const override { return fake_.Steady(); }
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            deadline_ = fake_.Steady() + d;
            ++sleeps_;
        }
        changed_.notify_all();
        return fake_.SleepFor(d, stop);
    }

    std::size_t Sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    bool WaitSleeps(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return sleeps_ >= n; }) &&
               fake_.WaitForSleepers(1);
    }
    // One second; when the sleeper wakes, waits until it sleeps again.
    void Step() {
        const auto n = Sleeps();
        fake_.Advance(1s);
        Instant deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = deadline_;
        }
        if (fake_.Steady() < deadline) return;
        ASSERT_TRUE(WaitSleeps(n + 1));
    }
    void Steps(int n) {
        for (int i = 0; i < n; ++i) Step();
    }
    platform::FakeClock& fake() { return fake_; }

  private:
    platform::FakeClock fake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Instant deadline_{};
    std::size_t sleeps_ = 0;
};

// The remote store: sizes by path; uploads take the local size. Counts every call.
class FakeRemote final : public Remote {
  public:
    Result<RemoteInfo> Stat(const std::string& path) override {
        std::unique_lock lock(mutex);
        ++stats[path];
        auto it = files.find(path);
        if (it == files.end()) return Fail("path unexist (failed) \n");
        return it->second;
    }
    Status UploadFile(const std::string& remote, const std::string& local) override {
        std::unique_lock lock(mutex);
        if (holdUploads) {
            ++heldUploads;
            changed.notify_all();
            changed.wait(lock, [&] { return !holdUploads; });
        }
        ++uploads[remote];
        if (refused.contains(remote)) return Fail("upload failed (操作失败，权限为只读)");
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0) return Fail("stat {}: missing", local);
        files[remote] = RemoteInfo{false, st.st_mtim.tv_sec, st.st_size};
        return {};
    }
    int StatsOf(const std::string& p) {
        std::lock_guard lock(mutex);
        return stats[p];
    }
    int UploadsOf(const std::string& p) {
        std::lock_guard lock(mutex);
        return uploads[p];
    }
    int AllStats() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [p, c] : stats) n += c;
        return n;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, RemoteInfo> files{{"/r", {true, 0, 0}}};
    std::map<std::string, int> stats;
    std::map<std::string, int> uploads;
    std::set<std::string> refused;
    bool holdUploads = false;
    int heldUploads = 0;
};

class SyncServiceTest : public ::testing::Test {
  protected:
    SyncServiceTest() {
        fs::create_directories(local());
        SyncEnvironment env;
        env.clock = &clock;
        env.peerClient = [this](const std::string& addr, const std::string&,
                                const std::string& digest) {
            ++connects;
            seenDigest = digest;
            seenAddr = addr;
            if (refuseConnect) return std::pair{std::shared_ptr<Remote>(), std::string("post failed")};
            return std::pair{std::shared_ptr<Remote>(remote), std::string("success")};
        };
        env.saveSync = [this](const core::SyncConfig& c) -> Status {
            std::lock_guard lock(savedMutex);
            if (failSave) return Fail("database is locked");
            saved = c;
            ++saves;
            return {};
        };
        env.saveWiFi = [this](bool) -> Status {
            if (failSave) return Fail("database is locked");
            return {};
        };
        env.userLog = [this](int, const std::string& text) {
            std::lock_guard lock(savedMutex);
            log.push_back(text);
        };
        service.emplace(std::move(env));
        core::SyncConfig stored;
        stored.Switch = true;
        service->Init(stored, true);
    }

    std::string local() const { return (dir / "local").string(); }

    // Adds task "t" for local() -> "/r" and waits for its loop's first sleep.
    void AddTask(std::int32_t scanTime = 5) {
        const auto before = clock.Sleeps();
        ASSERT_EQ(service->AddSingleFileSyncTask("t", local(), "http://peer", "/r", "bob", "pw",
                                                 scanTime),
                  (Answer{0, "success"}));
        ASSERT_TRUE(clock.WaitSleeps(before + 1));
    }

    std::string StatusOf(const std::string& name = "t") { return service->List().at(name).Status; }
    bool Logged(const std::string& text) {
        std::lock_guard lock(savedMutex);
        return std::find(log.begin(), log.end(), text) != log.end();
    }

    test::TempDir dir;
    StepClock clock;
    std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
    std::atomic<int> connects{0};
    std::string seenDigest, seenAddr;
    std::atomic<bool> refuseConnect{false};
    std::mutex savedMutex;
    std::atomic<bool> failSave{false};
    core::SyncConfig saved;
    int saves = 0;
    std::vector<std::string> log;
    std::optional<SyncService> service;
};

TEST_F(SyncServiceTest, FirstScanOneTickAfterAddThenEveryScanTimePlusOneTicks) {
    Write(local() + "/a.txt", 3);
    Write(local() + "/sub/b.txt", 4);
    Write(local() + "/.gitignore", 1);
    Write(local() + "/$data", 1);
    Write(local() + "/pagefile.sys", 1);
    Write(local() + "/.git/config", 2);
    AddTask(3);
    EXPECT_EQ(StatusOf(), "初始化...");
    EXPECT_EQ(remote->AllStats(), 0);
    clock.Step();
    EXPECT_EQ(seenDigest, core::Md5Hex("pw"));
    EXPECT_EQ(seenAddr, "http://peer");
    EXPECT_EQ(StatusOf(), "总数:3, 已上传数:3");
    for (auto p : {"/r/a.txt", "/r/sub/b.txt", "/r/.git/config"}) EXPECT_EQ(remote->UploadsOf(p), 1) << p;
    for (auto p : {"/r/.gitignore", "/r/$data", "/r/pagefile.sys"}) EXPECT_EQ(remote->UploadsOf(p), 0) << p;
    // Fewer than 5000 files: a pass without upload first, so two stats per new file.
    EXPECT_EQ(remote->StatsOf("/r/a.txt"), 2);

    // Unchanged: the health check's stat at every due scan, ScanTime + 1 ticks apart.
    const int checks = remote->StatsOf("/r");
    clock.Steps(3);
    EXPECT_EQ(remote->StatsOf("/r"), checks);
    clock.Step();
    EXPECT_EQ(remote->StatsOf("/r"), checks + 1);
    EXPECT_EQ(remote->StatsOf("/r/a.txt"), 2);
    // No change after a scan that made no new client: the status stays.
    EXPECT_EQ(StatusOf(), "总数:3, 已上传数:3");

    // One byte more: sent again at the next scan, with its user-log entry.
    Write(local() + "/a.txt", 4);
    clock.Steps(4);
    EXPECT_EQ(remote->UploadsOf("/r/a.txt"), 2);
    EXPECT_TRUE(Logged("local file(" + local() + "/a.txt) update"));
    EXPECT_EQ(StatusOf(), "总数:3, 已上传数:3");
}

TEST_F(SyncServiceTest, FailedCheckWaitsThirtyTicks) {
    refuseConnect = true;
    AddTask();
    clock.Step();
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(StatusOf(), "连接对端失败:post failed");
    clock.Steps(30);
    EXPECT_EQ(connects, 1);
    clock.Step();
    EXPECT_EQ(connects, 2);
}

TEST_F(SyncServiceTest, HealthCheckStatuses) {
    remote->files.erase("/r");
    AddTask();
    clock.Step();
    EXPECT_EQ(StatusOf(), "对端路径不存在path unexist (failed) \n");
    // The client was dropped with the failed folder check: a new one next time.
    {
        std::lock_guard lock(remote->mutex);
        remote->files["/r"] = {true, 0, 0};
    }
    fs::remove_all(local());
    Write(local(), 1);  // a file where the folder belongs
    clock.Steps(31);
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(StatusOf(), "本端路径不存在");
}

TEST_F(SyncServiceTest, FiveThousandFilesGoStraightToTheUploadPass) {
    for (int i = 0; i < 5000; ++i) Write(local() + "/f" + std::to_string(i), 0);
    AddTask();
    clock.Step();
    EXPECT_EQ(remote->StatsOf("/r/f0"), 1);
    EXPECT_EQ(remote->UploadsOf("/r/f0"), 1);
    EXPECT_EQ(StatusOf(), "总数:5000, 已上传数:5000");
}

TEST_F(SyncServiceTest, FailedUploadStaysDueAndFolderInTheWayIsLoggedEachPass) {
    Write(local() + "/bad", 1);
    Write(local() + "/dir", 1);
    Write(local() + "/ok", 1);
    remote->refused.insert("/r/bad");
    remote->files["/r/dir"] = {true, 0, 0};
    AddTask(1);
    clock.Step();
    EXPECT_EQ(remote->UploadsOf("/r/bad"), 1);
    EXPECT_TRUE(Logged("UploadFile syncWay:2 (" + local() + "/bad--->/r/bad) failed(upload failed "
                       "(操作失败，权限为只读))"));
    EXPECT_TRUE(Logged("destpath is folder(" + local() + "/dir--->/r/dir) "));
    // Nothing changed locally, yet the failed file is tried again at the next scan.
    {
        std::lock_guard lock(remote->mutex);
        remote->refused.clear();
    }
    clock.Steps(2);
    EXPECT_EQ(remote->UploadsOf("/r/bad"), 2);
    EXPECT_EQ(remote->UploadsOf("/r/dir"), 0);
    EXPECT_EQ(remote->UploadsOf("/r/ok"), 1);
}

TEST_F(SyncServiceTest, UploadsThatKeepFailingAreCountedLoggedOnceAndEndTheScan) {
    Write(local() + "/bad", 1);
    Write(local() + "/ok", 1);
    remote->refused.insert("/r/bad");
    AddTask(1);
    clock.Step();
    const auto failed = "UploadFile syncWay:2 (" + local() +
                        "/bad--->/r/bad) failed(upload failed (操作失败，权限为只读))";
    EXPECT_EQ(StatusOf(), "总数:2, 已上传数:1, 未同步数:1, 最后错误:upload failed (操作失败，权限为只读)");
    // Idle between scans, the status is no progress text, and the same failure is not
    // written again at each pass.
    clock.Steps(6);
    EXPECT_GE(remote->UploadsOf("/r/bad"), 3);
    EXPECT_EQ(StatusOf(), "总数:2, 已上传数:1, 未同步数:1, 最后错误:upload failed (操作失败，权限为只读)");
    {
        std::lock_guard lock(savedMutex);
        EXPECT_EQ(std::count(log.begin(), log.end(), failed), 1);
    }
    {
        std::lock_guard lock(remote->mutex);
        remote->refused.clear();
    }
    clock.Steps(2);
    EXPECT_EQ(StatusOf(), "总数:2, 已上传数:2");
}

TEST_F(SyncServiceTest, NamesHoldingABackslashAreLeftOutAndCounted) {
    Write(local() + "/x\\..\\..\\outside\\a.txt", 1);
    Write(local() + "/odd\\dir/b.txt", 1);
    Write(local() + "/plain.txt", 1);
    AddTask(1);
    clock.Steps(4);
    EXPECT_EQ(remote->UploadsOf("/r/plain.txt"), 1);
    {
        std::lock_guard lock(remote->mutex);
        EXPECT_EQ(remote->uploads.size(), 1u);
    }
    EXPECT_EQ(StatusOf(), "总数:1, 已上传数:1, 未同步数:2");
}

TEST_F(SyncServiceTest, DeleteWaitsUntilTheLoopHasWrittenStopped) {
    Write(local() + "/a", 1);
    Write(local() + "/b", 1);
    remote->holdUploads = true;
    AddTask();
    clock.fake().Advance(1s);
    {
        std::unique_lock lock(remote->mutex);
        ASSERT_TRUE(remote->changed.wait_for(lock, 20s, [&] { return remote->heldUploads > 0; }));
    }
    const auto sleeps = clock.Sleeps();
    EXPECT_EQ(service->StopSingleFileSyncService("t"), (Answer{0, "操作成功"}));
    {
        std::lock_guard lock(remote->mutex);
        remote->holdUploads = false;
    }
    remote->changed.notify_all();
    ASSERT_TRUE(clock.WaitSleeps(sleeps + 1));
    // The scan overwrote "已停止" with its progress before it saw the stop.
    EXPECT_EQ(StatusOf(), "总数:2, 已上传数:1");
    EXPECT_EQ(remote->UploadsOf("/r/b"), 0);
    EXPECT_EQ(service->DeleteSingleFileSyncTask("t"), (Answer{1, "请等待状态停止"}));
    clock.Step();
    EXPECT_EQ(StatusOf(), "已停止");
    EXPECT_EQ(service->DeleteSingleFileSyncTask("t"), (Answer{0, "success"}));
    EXPECT_TRUE(service->List().empty());
    clock.fake().Advance(1s);
    for (int i = 0; i < 2000 && service->LiveLoops() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service->LiveLoops(), 0);
}

TEST_F(SyncServiceTest, DeleteAndAddDuringTheFailWaitLeaveOneLoop) {
    refuseConnect = true;
    AddTask();
    clock.Step();  // failed: the loop waits 30 ticks
    ASSERT_EQ(service->StopSingleFileSyncService("t").code, 0);
    ASSERT_EQ(service->DeleteSingleFileSyncTask("t"), (Answer{0, "success"}));
    ASSERT_EQ(service->AddSingleFileSyncTask("t", local(), "http://peer", "/r", "bob", "pw", 5).code,
              0);
    EXPECT_EQ(service->LiveLoops(), 2);
    for (int i = 0; i < 32; ++i) {
        clock.fake().Advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < 2000 && service->LiveLoops() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service->LiveLoops(), 1);
}

TEST_F(SyncServiceTest, OperationsAnswers) {
    AddTask();
    EXPECT_EQ(service->AddSingleFileSyncTask("t", "", "", "", "", "", 1), (Answer{1, "t exist"}));
    EXPECT_EQ(service->UpdateSingleFileSyncTask("x", "", "", "", "", "", 1),
              (Answer{1, "xnot exist"}));
    EXPECT_EQ(service->UpdateSingleFileSyncTask("t", "", "", "", "", "", 1),
              (Answer{1, "请先停止任务"}));
    EXPECT_EQ(service->DeleteSingleFileSyncTask("t"), (Answer{1, "请先停止任务"}));
    EXPECT_EQ(service->StartSingleFileSyncService("t"), (Answer{0, "任务已开启"}));
    EXPECT_EQ(service->StartSingleFileSyncService("x"), (Answer{1, "xnot exist"}));
    EXPECT_EQ(service->StopSingleFileSyncService("x"), (Answer{1, "xnot exist"}));
    EXPECT_EQ(service->StartGlobalFileSync(), (Answer{0, "success"}));
    EXPECT_EQ(service->StopSingleFileSyncService("t"), (Answer{0, "操作成功"}));
    const int savesBefore = saves;
    EXPECT_EQ(service->StopSingleFileSyncService("t"), (Answer{0, "操作成功"}));
    EXPECT_EQ(saves, savesBefore);

    // Update: paths normalised; "***" (what the page shows) keeps the password.
    EXPECT_EQ(service->UpdateSingleFileSyncTask("t", "D:\\\\share\\data", "http://p", "a//b", "u",
                                                "***", 7),
              (Answer{0, "success"}));
    auto n = saved.SyncNode.at("t");
    EXPECT_EQ(n.LocalPath, "D:/share/data");
    EXPECT_EQ(n.RemotePath, "a/b");
    EXPECT_EQ(n.RemotePassword, core::Md5Hex("pw"));
    EXPECT_EQ(n.Status, "已更新");
    EXPECT_TRUE(n.Switch);
    EXPECT_EQ(n.Channel, 2);
    ASSERT_EQ(service->StopSingleFileSyncService("t").code, 0);
    EXPECT_EQ(service->UpdateSingleFileSyncTask("t", "/l", "http://p", "/r", "u", "", 7).code, 0);
    EXPECT_EQ(saved.SyncNode.at("t").RemotePassword, core::Md5Hex(""));
}

TEST_F(SyncServiceTest, FailedSavesPutBackOnlyWhatTheyChanged) {
    failSave = true;
    EXPECT_EQ(service->AddSingleFileSyncTask("t", local(), "a", "/r", "u", "p", 5),
              (Answer{1, "database is locked"}));
    EXPECT_TRUE(service->List().empty());
    failSave = false;
    AddTask();
    failSave = true;
    EXPECT_EQ(service->StopSingleFileSyncService("t"), (Answer{1, "database is locked"}));
    EXPECT_TRUE(service->List().at("t").Switch);
    EXPECT_EQ(service->StopGlobalFileSync(), (Answer{1, "database is locked"}));
    EXPECT_TRUE(service->GlobalSwitch());
    EXPECT_EQ(service->StopWiFiFileSync(), (Answer{1, "database is locked"}));
    EXPECT_TRUE(service->WiFiFlag());
    failSave = false;
    ASSERT_EQ(service->StopSingleFileSyncService("t").code, 0);
    failSave = true;
    EXPECT_EQ(service->UpdateSingleFileSyncTask("t", "/other", "b", "/q", "v", "new", 9),
              (Answer{1, "database is locked"}));
    auto n = service->List().at("t");
    EXPECT_EQ((std::tuple{n.LocalPath, n.RemoteAddr, n.ScanTime, n.Switch, n.Status}),
              (std::tuple{local(), std::string("http://peer"), 5, false, std::string("已停止")}));
    EXPECT_EQ(service->DeleteSingleFileSyncTask("t"), (Answer{1, "database is locked"}));
    EXPECT_EQ(service->List().size(), 1u);
}

TEST_F(SyncServiceTest, GlobalSwitchOffStopsThePassAndOnStartsAFirstScan) {
    Write(local() + "/a", 1);
    Write(local() + "/b", 1);
    remote->holdUploads = true;
    AddTask();
    clock.fake().Advance(1s);
    {
        std::unique_lock lock(remote->mutex);
        ASSERT_TRUE(remote->changed.wait_for(lock, 20s, [&] { return remote->heldUploads > 0; }));
    }
    const auto sleeps = clock.Sleeps();
    EXPECT_EQ(service->StopGlobalFileSync().code, 0);
    {
        std::lock_guard lock(remote->mutex);
        remote->holdUploads = false;
    }
    remote->changed.notify_all();
    ASSERT_TRUE(clock.WaitSleeps(sleeps + 1));
    EXPECT_EQ(remote->UploadsOf("/r/a"), 1);  // the upload under way finished
    EXPECT_EQ(remote->UploadsOf("/r/b"), 0);
    clock.Step();
    EXPECT_EQ(StatusOf(), "全局开关未开启");
    EXPECT_EQ(service->StartGlobalFileSync().code, 0);
    const int aStats = remote->StatsOf("/r/a");
    clock.Step();
    // A first scan: every file compared again.
    EXPECT_GT(remote->StatsOf("/r/a"), aStats);
    EXPECT_EQ(remote->UploadsOf("/r/b"), 1);
}

TEST(SyncPathTest, Normalise) {
    EXPECT_EQ(NormaliseSyncPath("D:\\\\share\\data"), "D:/share/data");
    EXPECT_EQ(NormaliseSyncPath("a///b"), "a//b");
    EXPECT_EQ(NormaliseSyncPath(""), "");
}

}  // namespace
}  // namespace qvhub::sync
