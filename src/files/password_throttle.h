#pragma once

// Slows down guessing of share passwords: after a few wrong passwords a client waits
// before its next try at that share, and a share that draws many wrong passwords from
// all clients together makes every client wait a little. Waits double with each further
// failure up to a cap; counters are forgotten after a quiet spell.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace qvhub::files {

struct ThrottleLimits {
    int clientFreeFailures = 5;  // per client and share before the waits start
    int shareFreeFailures = 50;  // per share, all clients together
    std::chrono::seconds firstWait{1};
    std::chrono::seconds clientMaxWait{300};
    std::chrono::seconds shareMaxWait{30};
    std::chrono::seconds forgetAfter{900};
    std::size_t maxEntries = 10000;  // per table; the stalest go first
};

class PasswordThrottle {
  public:
    explicit PasswordThrottle(platform::Clock& clock, ThrottleLimits limits = {})
        : clock_(clock), limits_(limits) {}

    // Whole seconds (rounded up) before this client may try this share again; 0: now.
    std::int64_t WaitSeconds(std::string_view share, std::string_view client);
    void Failed(std::string_view share, std::string_view client);
    // The right password clears the client's count (not the share's).
    void Succeeded(std::string_view share, std::string_view client);

  private:
    struct Entry {
        int failures = 0;
        platform::Clock::Instant last{};
        platform::Clock::Instant blockedUntil{};
    };
    using Table = std::map<std::string, Entry, std::less<>>;
    void Count(Table& table, const std::string& key, int free, std::chrono::seconds cap,
               platform::Clock::Instant now);
    std::chrono::nanoseconds Remaining(Table& table, const std::string& key,
                                       platform::Clock::Instant now);
    void Trim(Table& table, platform::Clock::Instant now);

    platform::Clock& clock_;
    const ThrottleLimits limits_;
    std::mutex throttleMutex_;  // guards both tables
    Table clients_;             // "<share>\n<client>"
    Table shares_;
};

}  // namespace qvhub::files
