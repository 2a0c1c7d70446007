#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qvhub::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
    FakeClock clock;
    std::atomic<int> woke{0};
    std::jthread sleeper([&] {
        if (clock.SleepFor(10s)) woke = 1;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(9s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    const auto wall = clock.Now();
    clock.Advance(1s);
    sleeper.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(clock.Now() - wall, 1s);
    EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, StopEndsSleepEarly) {
    FakeClock clock;
    std::atomic<int> result{-1};
    std::jthread sleeper([&](std::stop_token st) { result = clock.SleepFor(1h, st) ? 1 : 0; });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(SystemClock, StopEndsSleepEarlyAndShortSleepsComplete) {
    EXPECT_TRUE(SystemClock().SleepFor(1ms));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(SystemClock().SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace qvhub::platform
