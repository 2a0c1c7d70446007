#pragma once

// The public addresses for requests that anyone may send (the sign-in page's system
// information, the version check): each is looked up at most once a minute, and only one
// look-up runs at a time, so visitors cannot make the service wait on the echo services.

#include <chrono>
#include <condition_variable>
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

  private:
    void Refresh();  // the look-up, on thread_

    LookUp lookUp_;
    platform::Clock& clock_;
    const std::chrono::milliseconds keep_;

    std::mutex publicAddressMutex_;  // guards the fields below
    std::condition_variable answered_;
    std::optional<std::string> value_;
    platform::Clock::Instant takenAt_{};
    bool inFlight_ = false;
    std::jthread thread_;  // the last look-up; last member, joined first
};

// The process-wide caches over GetExternalIP and GetExternalIPV6.
PublicAddressCache& PublicIPv4Cache();
PublicAddressCache& PublicIPv6Cache();

}  // namespace qvhub::core
