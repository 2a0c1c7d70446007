#include "core/public_address_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qvhub::core {
namespace {

using namespace std::chrono_literals;

// A look-up that answers "a1", "a2", ...; look-up n blocks until Release(n).
struct SlowLookUp {
    std::atomic<int> calls{0};
    std::promise<void> gates[2];
    std::shared_future<void> opened[2] = {gates[0].get_future().share(),
                                          gates[1].get_future().share()};

    PublicAddressCache::LookUp Fn() {
        return [this] {
            const int n = ++calls;
            if (n <= 2) opened[n - 1].wait();
            return "a" + std::to_string(n);
        };
    }
    void Release(int n) { gates[n - 1].set_value(); }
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
    lookUp.Release(1);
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
    lookUp.Release(2);
    for (int i = 0; i < 500 && cache.Get() != "a2"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cache.Get(), "a2");
    EXPECT_EQ(lookUp.calls, 2);
}

TEST(PublicAddressCache, AFailedLookUpIsKeptToo) {
    std::atomic<int> calls{0};
    platform::FakeClock clock;
    PublicAddressCache cache(
        [&] {
            ++calls;
            return std::string("::1");
        },
        clock, 1min);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cache.Get(), "::1");
    EXPECT_EQ(calls, 1);
}

// The version check: callers with a session renew the answer, those at the same time with
// one look-up; callers without one only read it and never cause a look-up.
TEST(PublicAddressCache, RenewSharesOneLookUpAndPeekNeverLooksUp) {
    SlowLookUp lookUp;
    platform::FakeClock clock;
    PublicAddressCache cache(lookUp.Fn(), clock, 1min);
    EXPECT_EQ(cache.Peek(), std::nullopt);
    EXPECT_EQ(lookUp.calls, 0);

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return cache.Renew(); }));
    while (lookUp.calls == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cache.Peek(), std::nullopt);  // a look-up running is no answer yet
    lookUp.Release(1);
    for (auto& a : answers)
        EXPECT_EQ(a.get(), "a1");
    EXPECT_EQ(lookUp.calls, 1);

    // Fresh or not, Renew asks again; Peek reads what is there.
    lookUp.Release(2);
    EXPECT_EQ(cache.Renew(), "a2");
    EXPECT_EQ(cache.Renew(), "a3");
    clock.Advance(10min);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(cache.Peek(), "a3");
    EXPECT_EQ(lookUp.calls, 3);
}

}  // namespace
}  // namespace qvhub::core
