#include "sync/cloud_drive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/http_client.h"
#include "core/log.h"
#include "sync/remotes.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kToken = "121.0a1b2c3d4e5f60718293a4b5c6d7e8f9.YmKq8Bkz0aQ7XyZ1P2w3r4t5y6u7i8o9p0a1s2d.Q9w8Ew";

void Write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A fake clock that counts sleeps, so a test knows the client went on to its next wait.
class CountingClock final : public platform::Clock {
  public:
    WallTime Now() const override { return fake_.Now(); }
    Instant Steady() const override { return fake_.Steady(); }
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        ++sleeps_;
        return fake_.SleepFor(d, stop);
    }
    void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
    // Until the n-th sleep since the start has begun.
    bool WaitSleep(std::size_t n) {
        for (int i = 0; i < 20000 && sleeps_.load() < n; ++i) std::this_thread::sleep_for(1ms);
        return sleeps_.load() >= n && fake_.WaitForSleepers(1);
    }
    std::size_t Sleeps() const { return sleeps_.load(); }

  private:
    platform::FakeClock fake_;
    std::atomic<std::size_t> sleeps_{0};
};

class CloudDriveTest : public ::testing::Test {
  protected:
    CloudDriveTest() : drive("clouddrive.py", {"--root", root.path().string(), "--token", kToken}) {}

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(drive.port()); }

    bd::Client MakeClient(std::string token = kToken) {
        return bd::Client(Base(), Base(), std::move(token), clock, {}, cancel.get_token());
    }

    void Control(const std::string& what) {
        core::HttpRequest r;
        r.method = "POST";
        r.url = Base() + "/_control/" + what;
        ASSERT_TRUE(http.Do(r));
    }

    Json Calls() {
        core::HttpRequest r;
        r.url = Base() + "/_control/calls";
        auto reply = http.Do(r);
        return reply ? Json::parse(reply->body) : Json::array();
    }

    // Runs a stat on its own thread and moves the clock through its waits of `waits`
    // (milliseconds each), waiting for the client to sleep before each move.
    Result<bd::File> StatThrough(bd::Client& client, std::string path,
                                 std::vector<std::chrono::milliseconds> waits = {3s}) {
        const auto base = clock.Sleeps();
        auto f = std::async(std::launch::async, [&] { return client.Stat(path); });
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_TRUE(clock.WaitSleep(base + i + 1));
            clock.Advance(waits[i]);
        }
        return f.get();
    }

    test::TempDir root;
    test::FakeService drive;
    CountingClock clock;
    std::stop_source cancel;
    core::HttpClient http;
};

TEST_F(CloudDriveTest, StatFindsTheExactNameInTheParentFolder) {
    ASSERT_NE(drive.port(), 0);
    Write(root / "apps/qvhub/sync/a.txt.bak", "123456789");
    Write(root / "apps/qvhub/sync/a.txt", "12345");
    Write(root / "apps/qvhub/sync/sub/a.txt", "x");
    Write(root / "apps/qvhub/sync/a b&c.txt", "abc");
    auto c = MakeClient();
    struct Case {
        std::string path;
        std::int64_t size;
        bool isDir;
    };
    for (const auto& [path, size, isDir] :
         std::vector<Case>{{"/sync/a.txt", 5, false},
                           {"/sync/a b&c.txt", 3, false},
                           {"/sync", 0, true},
                           {"//sync//sub", 0, true},
                           {"/sync/zz", -1, false},  // missing: no error
                           {"/nope/a.txt", -1, false}}) {
        auto f = StatThrough(c, path);
        ASSERT_TRUE(f) << path << ": " << f.error().message;
        EXPECT_EQ(f->Size(), size) << path;
        EXPECT_EQ(f->IsDir(), isDir) << path;
    }
    // The search names the parent under the application folder and the last element.
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1][2]["dir"], "/apps/qvhub/sync");
    EXPECT_EQ(calls[1][2]["key"], "a b&c.txt");
    EXPECT_EQ(calls[2][2]["dir"], "/apps/qvhub");
    EXPECT_EQ(calls[2][2]["method"], "search");
}

TEST_F(CloudDriveTest, BusyDriveIsAskedAgainAfterTenSeconds) {
    ASSERT_NE(drive.port(), 0);
    Write(root / "apps/qvhub/sync/a.txt", "12345");
    Control("search-errno?errno=31034&count=2");
    auto c = MakeClient();
    auto f = std::async(std::launch::async, [&] { return c.Stat("/sync/a.txt"); });
    std::size_t sleep = 0;
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(clock.WaitSleep(++sleep));
        clock.Advance(3s);  // the pause after every reply
        ASSERT_TRUE(clock.WaitSleep(++sleep));
        clock.Advance(9s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Calls().size(), round);
        EXPECT_EQ(clock.Sleeps(), sleep);
        clock.Advance(1s);
    }
    ASSERT_TRUE(clock.WaitSleep(++sleep));
    clock.Advance(3s);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Size(), 5);
    EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(CloudDriveTest, ACancelEndsTheWaitOfABusyDrive) {
    ASSERT_NE(drive.port(), 0);
    Control("search-errno?errno=31034&count=100");
    auto c = MakeClient();
    auto f = std::async(std::launch::async, [&] { return c.Stat("/sync/a.txt"); });
    ASSERT_TRUE(clock.WaitSleep(1));
    clock.Advance(3s);
    ASSERT_TRUE(clock.WaitSleep(2));
    cancel.request_stop();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

TEST_F(CloudDriveTest, ErrorsOfSearchAndUpload) {
    ASSERT_NE(drive.port(), 0);
    Control("search-errno?errno=31066&msg=file%20does%20not%20exist");
    auto c = MakeClient();
    auto f = StatThrough(c, "/sync/a.txt");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "get error (31066:file does not exist) \n");

    // A wrong token: the drive's refusal, and the token appears in no error.
    auto wrong = MakeClient("wrong-token-value");
    f = StatThrough(wrong, "/sync/a.txt");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "get error (-6:invalid token) \n");

    Write(root / "local/a.txt", "hello");
    Control("upload-status?status=500&match=refused");
    auto s = c.UploadFile("/sync/refused.txt", (root / "local/a.txt").string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Upload failed with status code: 500");
    s = wrong.UploadFile("/sync/a.txt", (root / "local/a.txt").string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Upload failed with status code: 403");
    s = c.UploadFile("/sync/m.txt", (root / "local/missing.txt").string());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("open ")) << s.error().message;

    // A drive that does not answer: the error keeps the address but loses its query.
    bd::Client dead("http://127.0.0.1:9", "http://127.0.0.1:9", kToken, clock, {},
                    cancel.get_token());
    f = dead.Stat("/sync/a.txt");
    ASSERT_FALSE(f);
    s = dead.UploadFile("/sync/a.txt", (root / "local/a.txt").string());
    ASSERT_FALSE(s);
    for (const auto& text : {f.error().message, s.error().message}) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
        EXPECT_NE(text.find("127.0.0.1:9"), std::string::npos) << text;
    }
}

TEST_F(CloudDriveTest, UploadStreamsThePartUnderItsBaseName) {
    ASSERT_NE(drive.port(), 0);
    std::string big(3 << 20, 'z');
    Write(root / "local/deep/a b&c.txt", big);
    auto c = MakeClient();
    auto s = c.UploadFile("/sync/d/a b&c.txt", (root / "local/deep/a b&c.txt").string());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(fs::file_size(root / "apps/qvhub/sync/d/a b&c.txt"), big.size());
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][2]["path"], "/apps/qvhub/sync/d/a b&c.txt");
    EXPECT_EQ(calls[0][2]["ondup"], "overwrite");
    EXPECT_EQ(calls[0][3], "a b&c.txt");
    // Folder calls send nothing.
    EXPECT_TRUE(c.MkdirAll("/x"));
    EXPECT_TRUE(c.RemoveAll("/x"));
    EXPECT_TRUE(c.ReadDir("/x")->empty());
    EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace qvhub::sync

namespace qvhub::sync {
namespace {

// A channel-3 task whose drive answers "busy" for ever: a stop or the global switch going
// off ends the task's wait at once, without the clock moving on.
TEST_F(CloudDriveTest, StopAndGlobalSwitchEndATaskWaitingOnABusyDrive) {
    ASSERT_NE(drive.port(), 0);
    fs::create_directories(root / "local");
    Control("search-errno?errno=31034&count=1000");
    SyncEnvironment env;
    env.clock = &clock;
    env.driveClient = [this](std::stop_token stop) {
        return DriveRemote(std::make_unique<bd::Client>(Base(), Base(), kToken, clock,
                                                        bd::DriveTimings{}, std::move(stop)));
    };
    env.saveSync = [](const core::SyncConfig&) -> Status { return {}; };
    env.saveWiFi = [](bool) -> Status { return {}; };
    env.userLog = [](int, const std::string&) {};
    SyncService service(std::move(env));
    core::SyncConfig stored;
    stored.Switch = true;
    core::SyncNodeConfig node;
    node.Name = "t";
    node.Channel = 3;
    node.LocalPath = (root / "local").string();
    node.RemotePath = "/sync";
    node.Switch = true;
    node.ScanTime = 5;
    stored.SyncNode["t"] = node;
    service.Init(stored, true);

    auto status = [&] { return service.List().at("t").Status; };
    // Moves the clock a second at a time until the task waits on the busy drive.
    auto untilBusy = [&] {
        const auto searches = Calls().size();
        for (int i = 0; i < 100 && Calls().size() == searches; ++i) {
            ASSERT_TRUE(clock.WaitSleep(clock.Sleeps()));
            const auto n = clock.Sleeps();
            clock.Advance(1s);
            // The tick ends in the next sleep: the loop's, or the client's after a search.
            ASSERT_TRUE(clock.WaitSleep(n + 1));
        }
        ASSERT_GT(Calls().size(), searches);
        const auto n = clock.Sleeps();
        clock.Advance(3s);  // into the ten seconds of "busy"
        ASSERT_TRUE(clock.WaitSleep(n + 1));
    };
    auto endsAtOnce = [&] {
        for (int i = 0; i < 200 && status() != "对端路径不存在stat stopped"; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(status(), "对端路径不存在stat stopped");
    };

    untilBusy();
    EXPECT_EQ(service.StopSingleFileSyncService("t"), (Answer{0, "操作成功"}));
    endsAtOnce();

    EXPECT_EQ(service.StartSingleFileSyncService("t"), (Answer{0, "操作成功"}));
    ASSERT_TRUE(clock.WaitSleep(clock.Sleeps()));
    clock.Advance(30s);  // the wait after the failed check
    untilBusy();
    EXPECT_EQ(service.StopGlobalFileSync(), (Answer{0, "success"}));
    endsAtOnce();
}

}  // namespace
}  // namespace qvhub::sync
