#include "core/public_address_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qvhub::core {
namespace {

using namespace std::chrono_literals;

// A look-up that answers "a1", "a2", ... and, while held, blocks until released.
struct SlowLookUp {
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    PublicAddressCache::LookUp Fn() {
        return [this] {
            const int n = ++calls;
            released.wait();
            return "a" + std::to_string(n);
        };
    }
};

TEST(PublicAddressCache, OneLookUpServesEveryoneForAMinute) {
    SlowLookUp lookUp;
    platform::FakeClock clock;
    PublicAddressCache cache(lookUp.Fn(), clock, 1min);

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return cache.Get(); }));
    while (lookUp.calls == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    lookUp.release.set_value();
    for (auto& a : answers)
        EXPECT_EQ(a.get(), "a1");
    EXPECT_EQ(lookUp.calls, 1);

    clock.Advance(59s);
    EXPECT_EQ(cache.Get(), "a1");
    EXPECT_EQ(lookUp.calls, 1);

    // Stale: answered at once from memory while one look-up refreshes it.
    clock.Advance(2s);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(cache.Get(), "a1");
    for (int i = 0; i < 500 && cache.Get() != "a2"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cache.Get(), "a2");
    EXPECT_EQ(lookUp.calls, 2);
}

TEST(PublicAddressCache, AFailedLookUpIsKeptToo) {
    std::atomic<int> calls{0};
    platform::FakeClock clock;
    PublicAddressCache cache([&] { ++calls; return std::string("::1"); }, clock, 1min);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cache.Get(), "::1");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qvhub::core
