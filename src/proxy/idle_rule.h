#pragma once

// A relay's idle limit: it runs out when no byte moved in either direction for `idle`.
// One busy direction keeps the whole relay alive (a long download with a silent client).

#include <chrono>

#include "platform/clock.h"

namespace qvhub::proxy {

class IdleRule {
  public:
    using Duration = std::chrono::steady_clock::duration;

    IdleRule(platform::Clock& clock, Duration idle)
        : clock_(clock), idle_(idle), last_(clock.Steady()) {}

    // A byte moved, whichever way.
    void Saw() { last_ = clock_.Steady(); }
    // Time until the limit; zero once it ran out.
    Duration Left() const {
        const auto left = last_ + idle_ - clock_.Steady();
        return left > Duration::zero() ? left : Duration::zero();
    }
    bool Expired() const { return Left() == Duration::zero(); }

  private:
    platform::Clock& clock_;
    const Duration idle_;
    platform::Clock::Instant last_;
};

}  // namespace qvhub::proxy
