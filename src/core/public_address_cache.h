#pragma once

// Outside look-ups for requests that anyone may send (the public addresses of the sign-in
// page's system information, the version check's answer): each is looked up at most once
// a minute, and only one look-up runs at a time, so visitors cannot make the service wait
// on the echo or version services.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace qvhub::core {

class PublicAddressCache {
  public:
    using LookUp = std::function<std::string()>;

    PublicAddressCache(LookUp lookUp, platform::Clock& clock,
                       std::chrono::milliseconds keep = std::chrono::minutes(1));
    ~PublicAddressCache();  // waits for a look-up in flight
    PublicAddressCache(const PublicAddressCache&) = delete;
    PublicAddressCache& operator=(const PublicAddressCache&) = delete;

    // The address (or the look-up's failure value). A fresh answer comes from memory; a
    // stale one is answered at once while one look-up refreshes it in the background;
    // only the very first callers wait, all for the same look-up.
    std::string Get();
    // The answer of the look-up running, or of one started now: callers at the same time
    // wait for one look-up together.
    std::string Renew();
    // The last answer, fresh or not, without a look-up of its own; none before the first.
    std::optional<std::string> Peek();

  private:
    void Refresh();  // the look-up, on thread_
    // Starts a look-up unless one runs; the lock is let go while the last thread is joined.
    void StartLookUp(std::unique_lock<std::mutex>& lock);

    LookUp lookUp_;
    platform::Clock& clock_;
    const std::chrono::milliseconds keep_;

    std::mutex publicAddressMutex_;  // guards the fields below
    std::condition_variable answered_;
    std::optional<std::string> value_;
    platform::Clock::Instant takenAt_{};
    bool inFlight_ = false;
    std::uint64_t finished_ = 0;  // look-ups done; a new one ends as finished_ + 1
    std::jthread thread_;  // the last look-up; last member, joined first
};

// The process-wide caches over GetExternalIP and GetExternalIPV6.
PublicAddressCache& PublicIPv4Cache();
PublicAddressCache& PublicIPv6Cache();

}  // namespace qvhub::core
