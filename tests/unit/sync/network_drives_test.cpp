#include "sync/network_drives.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/config_file.h"
#include "core/http_client.h"
#include "sync/mount_ini.h"
#include "sync/obscure.h"
#include "support/fake_service.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Running and no zombie.
bool Alive(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The mount program is the stub of tests/support, the server the scripted fake.
class DriveServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(dav.port(), 0);
        fs::create_directories(dir / "conf");
        fs::create_directories(dir / "log");
        InitIniLoad(dir / "conf" / "qvmount.ini");
        fs::copy_file(QVHUB_MOUNT_STUB, dir / "qvdav");
        core::SetConfigFilePath(dir / "conf" / "qvhub.cfg");
        ASSERT_TRUE(store.Load(dir / "conf" / "qvhub-config.db", test::FixedDefaults()));
        DriveTimings t;
        t.watch = 300ms;
        t.startRetry = 100ms;
        // The start's look-up must find a started stub and miss one that ended, also on a
        // loaded machine where starting a program takes a while.
        t.startSettle = 2s;
        t.probe = 10s;
        drives = std::make_unique<DriveService>(store, DriveLayout{dir.path()},
                                                platform::SystemClock(), t);
        Script({});
    }
    void TearDown() override {
        if (watchdog.joinable()) {
            watchdog.request_stop();
            watchdog.join();
        }
        drives.reset();
        for (const auto& call : Calls()) ::kill(call["pid"].get<pid_t>(), SIGKILL);
    }

    void Script(const Json& script) {
        core::HttpRequest r;
        r.method = "POST";
        r.url = fmt::format("http://127.0.0.1:{}/_control/script", dav.port());
        r.body = script.dump();
        ASSERT_EQ(http.Do(r).value().status, 200);
    }
    // The stub's calls: {"pid", "args"} per start.
    std::vector<Json> Calls() {
        std::vector<Json> out;
        std::ifstream in((dir / "qvdav.calls").string());
        for (std::string line; std::getline(in, line);)
            out.push_back(Json::parse(line));
        return out;
    }
    DriveAnswer Add(const std::string& name, const std::string& letter) {
        return drives->AddWebdavClient(name, "", letter + ":",
                                       fmt::format("http://127.0.0.1:{}/", dav.port()), "user",
                                       "secret", "qvhub", "local");
    }
    core::WCConfig Drive(const std::string& name) {
        for (const auto& d : store.Get(&core::TotalAllData::WCConfig))
            if (d.Name == name) return d;
        ADD_FAILURE() << "no drive " << name;
        return {};
    }
    template <class F>
    bool WaitFor(F f, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return f();
    }

    test::FakeService dav{"davprobe.py"};
    core::HttpClient http;
    test::TempDir dir;
    core::SettingsStore store;
    std::unique_ptr<DriveService> drives;
    std::jthread watchdog;
};

TEST_F(DriveServiceTest, StartFindsWatchesAndStops) {
    ASSERT_EQ(Add("drive1", "k").message, "新增成功");
    EXPECT_EQ(drives->List().front().RemotePassword, "***");
    const auto stored = Drive("drive1").RemotePassword;
    EXPECT_EQ(Reveal(stored).value(), "secret");

    EXPECT_EQ(drives->StartWebdavClient("drive1").message, "启动成功");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> want{
        "qvdav", fmt::format("http://127.0.0.1:{}/", dav.port()), "user", stored,
        (dir / "mnt" / "k").string(), "drive1", "local"};
    EXPECT_EQ(calls[0]["args"].get<std::vector<std::string>>(), want);
    const auto pid = calls[0]["pid"].get<pid_t>();
    EXPECT_EQ(Drive("drive1").Status, fmt::format("挂载成功(pid:{})", pid));
    EXPECT_EQ(Drive("drive1").TotalVolume, 100u);
    EXPECT_EQ(Drive("drive1").UserVolume, 60u);
    EXPECT_EQ(drives->StartWebdavClient("drive1").message, "请先停止服务");

    // A service start finds the running program; the watchdog mounts a killed one again.
    watchdog = std::jthread([this](std::stop_token stop) { drives->InitWFS(stop); });
    EXPECT_TRUE(WaitFor([&] {
        return Drive("drive1").Status == fmt::format("已挂载成功(pid:{})", pid);
    })) << Drive("drive1").Status;
    EXPECT_EQ(Calls().size(), 1u);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Calls().size() == 2; })) << "not started again";
    const auto again = Calls()[1]["pid"].get<pid_t>();
    EXPECT_TRUE(WaitFor([&] { return Drive("drive1").Status == fmt::format("挂载成功(pid:{})", again); }))
        << Drive("drive1").Status;

    EXPECT_EQ(drives->StopWebdavClient("drive1").message, "停止成功");
    EXPECT_EQ(drives->StopWebdavClient("drive1").message, "服务已停止");
    EXPECT_FALSE(Drive("drive1").Switch);
}

TEST_F(DriveServiceTest, FailedMounts) {
    ASSERT_EQ(Add("drive2", "m").message, "新增成功");
    Script({{"dav", "3"}});
    EXPECT_EQ(drives->StartWebdavClient("drive2").message, "mount error:not a webdav server");
    Script({});
    std::ofstream(dir / "qvdav.mode") << "exit";
    EXPECT_EQ(drives->StartWebdavClient("drive2").message, "挂载失败(err:未匹配进程ID)");
    EXPECT_TRUE(WaitFor([&] { return Calls().size() == 3u; })) << Calls().size();
    fs::remove(dir / "qvdav.mode");
    std::ofstream(dir / "mnt" / "m" / "x") << "x";
    EXPECT_EQ(drives->StartWebdavClient("drive2").message, "check mount err:m: 挂载点已存在");
    fs::remove(dir / "qvdav");
    EXPECT_EQ(drives->StartWebdavClient("drive2").message,
              fmt::format("可执行程序:{} 不存在", (dir / "qvdav").string()));
    EXPECT_FALSE(Drive("drive2").Switch);
    EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(DriveServiceTest, ASlowServerHoldsUpNoOtherDrive) {
    ASSERT_EQ(Add("slow1", "s").message, "新增成功");
    ASSERT_EQ(Add("fast1", "f").message, "新增成功");
    Script({{"delay", 5}});
    auto slow = std::async(std::launch::async, [&] { return drives->StartWebdavClient("slow1"); });
    std::this_thread::sleep_for(300ms);
    Script({});
    EXPECT_EQ(drives->List().size(), 2u);
    EXPECT_EQ(drives->StopWebdavClient("fast1").message, "服务已停止");
    // Answered while the slow server still holds its start.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // A delete while the slow mount runs: its late result is dropped with its process.
    EXPECT_EQ(drives->DeleteWebdavClient("slow1").message, "删除成功");
    EXPECT_EQ(slow.get().code, 1);
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& c : Calls())
            if (Alive(c["pid"].get<pid_t>())) return false;
        return true;
    })) << "the dropped mount's process still runs";
}

}  // namespace
}  // namespace qvhub::sync
