#include "core/public_address_cache.h"

#include "core/address_lookup.h"

namespace qvhub::core {

PublicAddressCache::PublicAddressCache(LookUp lookUp, platform::Clock& clock,
                                       std::chrono::milliseconds keep)
    : lookUp_(std::move(lookUp)), clock_(clock), keep_(keep) {}

PublicAddressCache::~PublicAddressCache() {
    std::jthread last;
    {
        std::lock_guard lock(publicAddressMutex_);
        last = std::move(thread_);
    }
}

std::string PublicAddressCache::Get() {
    std::unique_lock lock(publicAddressMutex_);
    const bool fresh = value_ && clock_.Steady() - takenAt_ < keep_;
    if (fresh) return *value_;
    StartLookUp(lock);
    if (value_) return *value_;
    answered_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
}

std::string PublicAddressCache::Renew() {
    std::unique_lock lock(publicAddressMutex_);
    const std::uint64_t wanted = finished_ + 1;
    StartLookUp(lock);
    answered_.wait(lock, [&] { return finished_ >= wanted; });
    return *value_;
}

void PublicAddressCache::StartLookUp(std::unique_lock<std::mutex>& lock) {
    if (inFlight_) return;
    inFlight_ = true;
    // The thread before has set inFlight_ back and only returns: joining is short.
    std::jthread previous = std::move(thread_);
    thread_ = std::jthread([this] { Refresh(); });
    lock.unlock();
    previous = {};
    lock.lock();
}

std::optional<std::string> PublicAddressCache::Peek() {
    std::lock_guard lock(publicAddressMutex_);
    return value_;
}

void PublicAddressCache::Refresh() {
    std::string address = lookUp_();
    std::lock_guard lock(publicAddressMutex_);
    value_ = std::move(address);
    takenAt_ = clock_.Steady();
    inFlight_ = false;
    ++finished_;
    answered_.notify_all();
}

PublicAddressCache& PublicIPv4Cache() {
    static auto* cache =
        new PublicAddressCache([] { return GetExternalIP(); }, platform::SystemClock());
    return *cache;
}

PublicAddressCache& PublicIPv6Cache() {
    static auto* cache =
        new PublicAddressCache([] { return GetExternalIPV6(); }, platform::SystemClock());
    return *cache;
}

}  // namespace qvhub::core
