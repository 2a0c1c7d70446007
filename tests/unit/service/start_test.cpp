#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "core/settings_store.h"
#include "platform/atomic_file.h"
#include "service/init_config.h"
#include "service/instance_lock.h"
#include "service/start_task.h"
#include "support/temp_dir.h"
#include "support/working_dir.h"

namespace qvhub::service {
namespace {

using Outcome = InstanceLock::Outcome;

TEST(InstanceLock, OneHolderAtATimeAndFreedWhenTheHolderGoes) {
    test::TempDir dir;
    const auto file = dir / "qvhub-service.lock";
    {
        InstanceLock first(file), second(file);
        EXPECT_EQ(first.TryLock(), Outcome::Held);
        EXPECT_EQ(first.TryLock(), Outcome::Held);
        EXPECT_EQ(second.TryLock(), Outcome::Busy);
        EXPECT_FALSE(second.Held());
    }
    InstanceLock later(file);
    EXPECT_EQ(later.TryLock(), Outcome::Held);

    std::filesystem::remove(file);
    InstanceLock fresh(file);
    EXPECT_EQ(fresh.TryLock(), Outcome::Held);
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    InstanceLock nowhere(dir / "missing/qvhub-service.lock");
    EXPECT_EQ(nowhere.TryLock(), Outcome::Failed);
}

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StartTask, FailureIsLoggedWithVersionValueAndStack) {
    test::TempDir dir;
    const auto log = (dir / "svc.txt").string();
    core::qvlog::InitLog("file", log, "error", 3);
    EXPECT_TRUE(RunRecovered([] {}));
    EXPECT_FALSE(RunRecovered([] { throw std::runtime_error("settings gone"); }));
    EXPECT_FALSE(RunRecovered([] { throw 42; }));
    core::qvlog::SetLogFile("console", "console", 0);

    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("[E] -----------v4.0.3---------------"), std::string::npos) << text;
    EXPECT_NE(text.find("恢复运行：settings gone"), std::string::npos) << text;
    EXPECT_NE(text.find("恢复运行：unknown exception"), std::string::npos) << text;
    const auto stack = text.find("堆栈信息：");
    const auto closing = text.find("[E] --------------------------\n", stack);
    ASSERT_NE(stack, std::string::npos) << text;
    ASSERT_NE(closing, std::string::npos) << text;
    const auto frames = std::count(text.begin() + stack, text.begin() + closing, '\n');
    EXPECT_GE(frames, 2) << "the stack names the frames: " << text;
    EXPECT_NE(text.find("[E] --------------------------\n"), std::string::npos) << text;
}

TEST(StartTask, MountIniIsRebuiltFromTheDrivesWithTheirDefaultsFilled) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "conf");
    test::WorkingDir wd(dir.path());
    ASSERT_TRUE(platform::WriteFileAtomic("conf/qvmount.ini", "[gone]\r\ntype = webdav\r\n"));

    core::SettingsStore store;
    store.Mutate([](core::TotalAllData& s) {
        core::WCConfig a;
        a.Name = "disk1";
        a.RemoteAddr = "https://dav.example/a";
        a.RemoteUsername = "u";
        a.RemotePassword = "obscured";
        core::WCConfig b = a;
        b.Name = "disk2";
        b.MountVender = "qvdav";
        b.MountType = "ftp";
        b.RefreshTime = "30";
        s.WCConfig.push_back(a);
        s.WCConfig.push_back(b);
    });
    LoadMountConfig(store);

    const auto live = store.Get(&core::TotalAllData::WCConfig);
    EXPECT_EQ(live[0].RefreshTime, "10");
    EXPECT_EQ(live[0].MountVender, "rclone");
    EXPECT_EQ(live[0].CacheMode, "full");
    EXPECT_EQ(live[0].MountType, "webdav");
    EXPECT_EQ(live[1].RefreshTime, "30");
    EXPECT_EQ(live[1].MountVender, "qvdav");

    const std::string ini = ReadAll(dir / "conf/qvmount.ini");
    EXPECT_EQ(ini.find("[gone]"), std::string::npos) << ini;
    const auto first = ini.find("[disk1]"), second = ini.find("[disk2]");
    ASSERT_NE(first, std::string::npos) << ini;
    ASSERT_NE(second, std::string::npos) << ini;
    EXPECT_LT(first, second);
    EXPECT_NE(ini.find("rclone"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ftp"), std::string::npos) << ini;
}

}  // namespace
}  // namespace qvhub::service
