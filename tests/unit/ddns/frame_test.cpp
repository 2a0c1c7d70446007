#include "ddns/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config_file.h"
#include "core/settings_store.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::ddns {
namespace {

using core::TotalAllData;

// The live settings of a fresh installation in a temporary folder.
class LiveSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(core::Settings().Load(dir / "qvhub-config.db", test::FixedDefaults()));
    }
    static void SetSwitch(bool on, std::int32_t checkIPTime = 60) {
        core::Settings().Mutate([&](TotalAllData& s) {
            s.DNSConfig.Switch = on;
            s.DNSConfig.CheckIPTime = checkIPTime;
        });
    }
    test::TempDir dir;
};

class CountingTarget final : public ProviderLoopTarget {
  public:
    Provider Id() const override { return kPubyun; }
    std::string_view StartText() const override { return "init test"; }
    std::int32_t RefreshTime() const override { return refresh; }
    void SetRefreshTime(std::int32_t s) override { refresh = s; }
    void Pass() override { ++passes; }
    std::int32_t refresh = 3;
    std::atomic<int> passes = 0;
};

using FrameLoop = LiveSettings;

TEST_F(FrameLoop, CadenceOfAProviderLoop) {
    DdnsState state;
    CountingTarget target;
    ProviderLoop loop(target, state);

    SetSwitch(false);
    for (int i = 0; i < 5; ++i)
        loop.Tick();
    EXPECT_EQ(target.passes, 0);
    EXPECT_EQ(state.RefreshCount(kPubyun), kForcePass) << "the counter waits while off";

    SetSwitch(true);
    loop.Tick();  // the first tick with the switch on
    EXPECT_EQ(target.passes, 1);
    EXPECT_EQ(state.RefreshCount(kPubyun), 0);
    loop.Tick();
    loop.Tick();
    EXPECT_EQ(target.passes, 1);
    loop.Tick();  // the third tick since the pass: refresh time 3
    EXPECT_EQ(target.passes, 2);

    state.RefreshCount(kPubyun) = kForcePass;  // an address change, a list operation
    loop.Tick();
    EXPECT_EQ(target.passes, 3);

    target.refresh = 0;  // read as 600, in memory
    loop.Tick();
    EXPECT_EQ(target.refresh, 600);
    EXPECT_EQ(target.passes, 3);
}

TEST_F(FrameLoop, RunTakesItsTicksFromTheClock) {
    DdnsState state;
    CountingTarget target;
    SetSwitch(true);
    platform::FakeClock clock;
    std::jthread task([&](std::stop_token stop) { ProviderLoop(target, state).Run(clock, stop); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(target.passes, 0);
    clock.Advance(kTick);
    for (int i = 0; i < 500 && target.passes == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(target.passes, 1);
    task.request_stop();
}

std::string fakeV4;
std::string fakeV6;
std::atomic<int> lookups = 0;
std::string V4() {
    ++lookups;
    return fakeV4;
}
std::string V6() {
    return fakeV6;
}

TEST_F(FrameLoop, AddressWatcher) {
    DdnsState state;
    state.SetExternalIP("198.51.100.1");
    state.SetExternalIPV6("2001:db8::1");
    for (std::size_t p = 0; p < kProviderCount; ++p)
        state.RefreshCount(Provider(p)) = 5;
    AddressWatcher watcher(state, &V4, &V6);
    lookups = 0;
    fakeV4 = "198.51.100.2";
    fakeV6 = "2001:db8::1";

    SetSwitch(false);
    watcher.Tick();
    EXPECT_EQ(lookups, 0) << "no look-up while off";

    SetSwitch(true, 2);
    watcher.Tick();
    EXPECT_EQ(lookups, 0);
    watcher.Tick();  // the second tick: a check
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(state.ExternalIP(), "198.51.100.2");
    for (std::size_t p = 0; p < kProviderCount; ++p)
        EXPECT_EQ(state.RefreshCount(Provider(p)), kForcePass) << p;

    // A failed read changes nothing.
    for (std::size_t p = 0; p < kProviderCount; ++p)
        state.RefreshCount(Provider(p)) = 5;
    fakeV4 = "127.0.0.1";
    fakeV6 = "::1";
    watcher.Tick();
    watcher.Tick();
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(state.ExternalIP(), "198.51.100.2");
    EXPECT_EQ(state.ExternalIPV6(), "2001:db8::1");
    for (std::size_t p = 0; p < kProviderCount; ++p)
        EXPECT_EQ(state.RefreshCount(Provider(p)), 5);

    // An IPv6 change alone forces the passes too.
    fakeV4 = "198.51.100.2";
    fakeV6 = "2001:db8::2";
    watcher.Tick();
    watcher.Tick();
    EXPECT_EQ(state.ExternalIPV6(), "2001:db8::2");
    EXPECT_EQ(state.RefreshCount(kCloudflare), kForcePass);

    // An interval of 0 becomes 60 in memory; 1 checks on every tick.
    SetSwitch(true, 0);
    watcher.Tick();
    EXPECT_EQ(core::Settings().Read([](const TotalAllData& s) { return s.DNSConfig.CheckIPTime; }),
              60);
    SetSwitch(true, 1);
    const int before = lookups;
    watcher.Tick();
    watcher.Tick();
    EXPECT_EQ(lookups, before + 2);
}

TEST(FrameSteps, EntryAddress) {
    DdnsState state;
    auto a = EntryAddress(state, false, "A", "x");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, kStatusNoIPv4);
    a = EntryAddress(state, false, "AAAA", "x");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, kStatusNoIPv6);
    a = EntryAddress(state, true, "AAAA", "2001:db8::9");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "2001:db8::9");
    state.SetExternalIP("203.0.113.7");
    a = EntryAddress(state, false, "CNAME", "old");  // any type but AAAA follows IPv4
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "203.0.113.7");
}

}  // namespace
}  // namespace qvhub::ddns
