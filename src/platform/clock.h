#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qvhub::platform {

// The time source of every loop that sleeps between passes (DNS loops, sync loops, the
// mount watchdog, the tray's monitor, expiry sweeps). Production code takes a Clock&;
// tests hand in a FakeClock and move time themselves, so no test waits real seconds.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime Now() const = 0;
    virtual Instant Steady() const = 0;
    // Sleeps for `d`; returns false at once when `stop` is requested (before or during).
    virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The real clocks.
Clock& SystemClock();

// Seconds since 1970 from outside (a reply, a file) as a wall time; nullopt when the wall
// clock cannot hold it (before 1678 or after 2262 with nanosecond ticks).
inline std::optional<Clock::WallTime> WallTimeFromUnix(std::int64_t seconds) {
    using Wall = Clock::WallTime;
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Wall::duration::max());
    constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(Wall::duration::min());
    if (seconds >= kMax.count() || seconds <= kMin.count()) return std::nullopt;
    return Wall(std::chrono::seconds(seconds));
}

// Time that moves only when a test says so. Sleepers wake when Advance carries the
// steady time past their deadline; the wall time moves by the same amount.
class FakeClock final : public Clock {
public:
    explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

    WallTime Now() const override;
    Instant Steady() const override;
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

    void Advance(std::chrono::nanoseconds d);
    void SetWall(WallTime t);  // moves only the wall time (a clock step)
    std::size_t Sleepers() const;
    // Waits in real time until at least `n` threads sleep on this clock; false on time-out.
    bool WaitForSleepers(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;  // fakeClockMutex: guards the fields below
    mutable std::condition_variable_any changed_;
    WallTime wall_;
    Instant steady_{};
    std::size_t sleepers_ = 0;
};

}  // namespace qvhub::platform
