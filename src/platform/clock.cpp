#include "platform/clock.h"

#include <thread>

namespace qvhub::platform {
namespace {

class RealClock final : public Clock {
public:
    WallTime Now() const override { return std::chrono::system_clock::now(); }
    Instant Steady() const override { return std::chrono::steady_clock::now(); }
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // wait_for returns the predicate: true means a stop was requested.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

Clock& SystemClock() {
    static RealClock clock;
    return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start) {}

Clock::WallTime FakeClock::Now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Clock::Instant FakeClock::Steady() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const Instant deadline = steady_ + d;
    ++sleepers_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached && !stop.stop_requested();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    changed_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
    changed_.notify_all();
}

std::size_t FakeClock::Sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace qvhub::platform
