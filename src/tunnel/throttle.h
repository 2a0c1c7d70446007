#pragma once

// The tunnel client's speed window: one byte counter shared by both directions and the
// last pause point of each. Bytes are released in bursts of up to a fifth of a second's
// worth, so the rate holds at twelve elevenths of the setting. No sleeping here: Count
// answers until when the caller's task must pause, the caller pauses (never under a lock)
// and then calls Settle.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace qvhub::tunnel {

class Throttle {
  public:
    using Instant = platform::Clock::Instant;
    enum Direction { kUpload = 0, kDownload = 1 };

    explicit Throttle(Instant start);

    // n bytes moved in direction d at speed S (bytes per second, 0 = unlimited). Nothing
    // when no pause point is due; otherwise the instant the pause lasts until (possibly
    // already past), after which the caller calls Settle.
    std::optional<Instant> Count(Direction d, std::uint64_t n, std::uint32_t speed);
    void Settle(Direction d, Instant now);

  private:
    std::atomic<std::uint64_t> count_{0};
    std::array<std::atomic<std::int64_t>, 2> last_;  // steady nanoseconds
};

}  // namespace qvhub::tunnel
