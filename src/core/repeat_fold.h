#pragma once

// Bounds the log records that a flood of alike events can make (failed sign-ins per client
// address, refused peers of the mapping control port). Within each window a few events per
// source and a few in all are written; the others are only counted, and the count goes out
// once, with the first event of a later window. Memory is bounded too: a window remembers
// a fixed number of sources, the ones beyond share the total.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

namespace qvhub::core {

class RepeatFold {
  public:
    struct Limits {
        std::chrono::milliseconds window{60'000};
        std::size_t perSource = 3;  // events written per source and window
        std::size_t total = 30;     // events written per window, all sources
        std::size_t sources = 1024;  // sources remembered per window
    };
    struct Verdict {
        bool write = false;  // write this event's records
        // Events left out before this window, and from how many sources (the sources past
        // the remembered ones count as one); written with this event when not zero.
        std::uint64_t folded = 0;
        std::size_t foldedSources = 0;
    };

    RepeatFold(platform::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

    Verdict Admit(std::string_view source);

  private:
    struct Seen {
        std::size_t written = 0;
        bool folded = false;
    };
    platform::Clock& clock_;
    const Limits limits_;
    std::mutex repeatFoldMutex_;  // guards the fields below
    bool started_ = false;
    platform::Clock::Instant windowStart_{};
    std::unordered_map<std::string, Seen> seen_;
    std::size_t written_ = 0;
    std::uint64_t folded_ = 0;
    std::size_t foldedSources_ = 0;
    bool othersFolded_ = false;
};

}  // namespace qvhub::core
