#include "tunnel/throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qvhub::tunnel {
namespace {

using namespace std::chrono;

// Moves `total` bytes in chunks through one direction, sleeping on the fake clock as the
// throttle asks; answers the time it took.
nanoseconds Move(platform::FakeClock& clock, Throttle& t, Throttle::Direction d,
                 std::uint64_t total, std::uint32_t speed, std::uint64_t chunk = 5120) {
    const auto start = clock.Steady();
    for (std::uint64_t moved = 0; moved < total; moved += chunk) {
        const auto until = t.Count(d, chunk, speed);
        if (!until) continue;
        if (*until > clock.Steady()) clock.Advance(*until - clock.Steady());
        t.Settle(d, clock.Steady());
    }
    return clock.Steady() - start;
}

TEST(Throttle, PacesToTwelveEleventhsWithinOneBurst) {
    platform::FakeClock clock;
    Throttle t(clock.Steady());
    constexpr std::uint32_t speed = 1048576;
    constexpr std::uint64_t total = 20ull << 20;
    const double rate = speed * 12.0 / 11.0;
    const double burst = (speed / 5 + 5120) / rate;  // seconds one burst may be off
    const double took = duration<double>(Move(clock, t, Throttle::kUpload, total, speed)).count();
    EXPECT_NEAR(took, total / rate, burst);
    // The download direction keeps its own pause point but the same pace.
    const double down = duration<double>(Move(clock, t, Throttle::kDownload, total, speed)).count();
    EXPECT_NEAR(down, total / rate, burst);
}

TEST(Throttle, ZeroIsUnlimitedAndNothingIsCounted) {
    platform::FakeClock clock;
    Throttle t(clock.Steady());
    EXPECT_EQ(Move(clock, t, Throttle::kUpload, 100ull << 20, 0), nanoseconds(0));
    // Nothing counted meanwhile: a limited direction starts from an empty window.
    EXPECT_FALSE(t.Count(Throttle::kDownload, 1000, 10'000).has_value());
}

TEST(Throttle, TimeAlreadySpentNeedsNoPause) {
    platform::FakeClock clock;
    Throttle t(clock.Steady());
    clock.Advance(seconds(10));
    // Past S / 5: a pause point is due, but it already lies behind.
    const auto until = t.Count(Throttle::kUpload, 300'000, 1'000'000);
    ASSERT_TRUE(until.has_value());
    EXPECT_LE(*until, clock.Steady());
}

}  // namespace
}  // namespace qvhub::tunnel
