#pragma once

// What the dynamic-DNS loops, the address watcher and the handlers share in memory: the
// public addresses, each provider's run counter, changed flag and pass lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvhub::ddns {

// A run counter at this value makes the provider's loop run a pass at its next tick.
inline constexpr std::int32_t kForcePass = 99999;

enum Provider : std::size_t { kAliyun, kPubyun, kNameYun, kTencentcloud, kCloudflare };
inline constexpr std::size_t kProviderCount = 5;

class DdnsState {
  public:
    DdnsState();

    // Copies; "127.0.0.1" and "::1" until an address was read.
    std::string ExternalIP() const;
    std::string ExternalIPV6() const;
    void SetExternalIP(std::string ip);
    void SetExternalIPV6(std::string ip);

    // Ticks since the provider's last pass.
    std::atomic<std::int32_t>& RefreshCount(Provider p) { return refreshCount_[p]; }
    // Set when an entry of a sending provider must go out at its next pass.
    std::atomic<bool>& Changed(Provider p) { return changed_[p]; }
    // Held by a pass for its whole run and by the provider's list and key operations.
    std::mutex& PassLock(Provider p) { return passLocks_[p]; }

    void ForceAllPasses();
    void SetAllChanged();  // the four sending providers

  private:
    mutable std::mutex externalIPMutex_;  // guards the two addresses
    std::string externalIP_;
    std::string externalIPV6_;
    std::array<std::atomic<std::int32_t>, kProviderCount> refreshCount_;
    std::array<std::atomic<bool>, kProviderCount> changed_;
    std::array<std::mutex, kProviderCount> passLocks_;  // aliyunLock, pubyunLock, ...
};

// The service's state.
DdnsState& State();

}  // namespace qvhub::ddns
