#include "core/start_sequence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/working_dir.h"

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

// The service start, in order; the tunnel steps name their module.
const std::vector<std::string> kInlineOrder = {
    "ClearUpgradeCacheFile", "SetTMPDIR",        "LoadLink",       "LoadCollect",  "LoadUserLogDB",
    "InitDataCenter",        "InitHttpsService", "InitP2PService", "InitFileSync", "SendUserLog",
};
const std::set<std::string> kTasks = {
    "cleartmpStorage",
    "InitWebdav",
    "StartQVSService",
    "tunnel.StartServer",
    "localTunnel.StartServer",
    "tunnel.InitClient",
    "localTunnel.InitClient",
    "StartQVMap",
    "MainStartSocks5Service",
    "InitBrServer",
    "InitDns",
    "InitWFS",
    "InitReverseProxy",
};

// Keeps TMPDIR as it was before the test.
class TmpDirEnv {
  public:
    TmpDirEnv() {
        if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    }
    ~TmpDirEnv() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TmpDirEnv(const TmpDirEnv&) = delete;
    TmpDirEnv& operator=(const TmpDirEnv&) = delete;

  private:
    std::optional<std::string> saved_;
};

// What the fake steps saw.
struct Recorder {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::string> inlineSteps;  // in the order they ran
    std::set<std::string> tasksStarted;
    std::vector<std::string> tasksStopped;
};

TEST(StartSequence, InlineStepsRunInOrderAndTasksRunOnTheirOwn) {
    TmpDirEnv env;
    test::TempDir dir;
    test::WorkingDir cwd(dir.path());
    const fs::path tmpStorage = dir / "tmpStorage";
    fs::create_directories(tmpStorage);
    // Set by the settings part of the start, before any thread runs; the sequence itself
    // must leave the environment alone (its threads are running by then).
    ::setenv("TMPDIR", tmpStorage.c_str(), 1);
    const fs::path laterSetting = dir / "later";
    fs::create_directories(laterSetting);

    Recorder rec;
    StartStepRegistry registry;
    for (const auto& step : StartSteps()) {
        const std::string name(step.name);
        StartFunction fn;
        if (step.mode == StepMode::Inline) {
            fn = [&rec, name, tmp = tmpStorage.string()](std::stop_token) {
                const char* tmpDir = std::getenv("TMPDIR");
                std::lock_guard lock(rec.mutex);
                rec.inlineSteps.push_back(tmpDir && tmpDir == tmp ? name : name + " before TMPDIR");
            };
        } else {
            // Blocks until the sequence stops: had it run inline, Run would never return.
            fn = [&rec, name](std::stop_token stop) {
                std::unique_lock lock(rec.mutex);
                rec.tasksStarted.insert(name);
                rec.changed.notify_all();
                rec.changed.wait(lock, stop, [] { return false; });
                rec.tasksStopped.push_back(name);
            };
        }
        (void)registry.Register(name, std::move(fn));
    }
    StartHooks hooks{
        .tmpStorageSettings =
            [&] {
                return TmpStorageSettings{laterSetting.string(), 60};
            },
        .sendUserLog =
            [&](int level, std::string_view user, std::string_view text) {
                std::lock_guard lock(rec.mutex);
                rec.inlineSteps.push_back(fmt::format("SendUserLog {} {} {}", level, user, text));
            },
        .programDir = dir / "app",
    };

    testing::internal::CaptureStdout();
    {
        StartSequence sequence(registry, hooks);
        sequence.Run();
        {
            std::unique_lock lock(rec.mutex);
            const std::vector<std::string> expected = {
                "LoadLink",         "LoadCollect",
                "LoadUserLogDB",    "InitDataCenter",
                "InitHttpsService", "InitP2PService",
                "InitFileSync",     "SendUserLog 1 admin ===app start, version v4.0.3===",
            };
            EXPECT_EQ(rec.inlineSteps, expected);
            EXPECT_EQ(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : ""),
                      tmpStorage.string());
            std::set<std::string> registeredTasks = kTasks;
            registeredTasks.erase("cleartmpStorage");  // the sequence's own task
            rec.changed.wait(lock, [&] { return rec.tasksStarted == registeredTasks; });
            EXPECT_TRUE(rec.tasksStopped.empty());
        }
    }  // stops and joins every task, the cleaner included
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.tasksStopped.size(), kTasks.size() - 1);
}

TEST(StartSequence, TheOrderTableHasEveryStepOnceWithItsMode) {
    std::vector<std::string> inlineSteps;
    std::set<std::string> tasks;
    for (const auto& step : StartSteps()) {
        if (step.mode == StepMode::Inline) {
            inlineSteps.emplace_back(step.name);
        } else {
            tasks.emplace(step.name);
        }
    }
    EXPECT_EQ(inlineSteps, kInlineOrder);
    EXPECT_EQ(tasks, kTasks);
    ASSERT_EQ(StartSteps().size(), 23u);
    EXPECT_EQ(StartSteps().front().name, "cleartmpStorage");
    EXPECT_EQ(StartSteps()[7].name, "InitWebdav");
    EXPECT_EQ(StartSteps()[9].name, "tunnel.StartServer");
    EXPECT_EQ(StartSteps()[16].name, "InitBrServer");
    EXPECT_EQ(StartSteps()[21].name, "InitReverseProxy");
}

TEST(StartSequence, MissingStepsAreLoggedAndSkipped) {
    test::TempDir dir;
    test::WorkingDir cwd(dir.path());
    StartStepRegistry registry;
    bool ran = false;
    ASSERT_TRUE(registry.Register("InitDns", [&](std::stop_token) { ran = true; }));

    testing::internal::CaptureStdout();
    {
        StartSequence sequence(registry, {});
        sequence.Run();
    }
    const auto log = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(ran);
    for (const auto* name : {"cleartmpStorage", "SetTMPDIR", "LoadLink", "InitWebdav",
                             "localTunnel.InitClient", "SendUserLog"})
        EXPECT_NE(log.find(fmt::format("[D] start step {} is not available, skipped\n", name)),
                  std::string::npos)
            << name << "\n"
            << log;
    EXPECT_EQ(log.find("start step InitDns is not"), std::string::npos);
    EXPECT_EQ(log.find("start step ClearUpgradeCacheFile is not"), std::string::npos);
}

TEST(StartSequence, AFailingTaskIsLoggedAndTheOthersGoOn) {
    StartStepRegistry registry;
    bool later = false;
    ASSERT_TRUE(registry.Register(
        "InitWebdav", [](std::stop_token) { throw std::runtime_error("no listener"); }));
    ASSERT_TRUE(registry.Register("InitFileSync", [&](std::stop_token) { later = true; }));

    testing::internal::CaptureStdout();
    {
        StartSequence sequence(registry, {});
        sequence.Run();
    }
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(later);
    EXPECT_NE(log.find("[E] start step InitWebdav failed: no listener\n"), std::string::npos)
        << log;
}

TEST(StartStepRegistry, RefusesUnknownBuiltInEmptyAndRepeatedNames) {
    StartStepRegistry registry;
    const StartFunction noop = [](std::stop_token) {};
    ASSERT_TRUE(registry.Register("LoadUserLogDB", noop));

    struct Case {
        std::string name;
        StartFunction fn;
        std::string error;
    };
    const Case cases[] = {
        {"LoadUserLogDb", noop, "start step LoadUserLogDb does not exist"},
        {"StartServer", noop, "start step StartServer does not exist"},
        {"cleartmpStorage", noop, "start step cleartmpStorage does not exist"},
        {"SendUserLog", noop, "start step SendUserLog does not exist"},
        {"InitDns", nullptr, "start step InitDns has no function"},
        {"LoadUserLogDB", noop, "start step LoadUserLogDB is registered already"},
    };
    for (const auto& c : cases) {
        const auto status = registry.Register(c.name, c.fn);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().message, c.error);
    }
    EXPECT_TRUE(registry.Find("LoadUserLogDB"));
    EXPECT_FALSE(registry.Find("InitDns"));
}

// A module registers its start function from its own source.
int registrarCalls = 0;
const StartStepRegistrar registrar("InitWFS", [](std::stop_token) { ++registrarCalls; });

TEST(StartStepRegistry, ARegistrarFillsTheServiceRegistry) {
    auto fn = GlobalStartSteps().Find("InitWFS");
    ASSERT_TRUE(fn);
    const int before = registrarCalls;
    (*fn)(std::stop_token{});
    EXPECT_EQ(registrarCalls, before + 1);
}

}  // namespace
}  // namespace qvhub::core
