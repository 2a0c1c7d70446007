#pragma once

// The frame the DNS providers share: the provider loop's cadence, the public-address
// watcher, the start of the subsystem, and the two per-entry steps every pass applies.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ddns/state.h"
#include "platform/clock.h"

namespace qvhub::ddns {

inline constexpr auto kTick = std::chrono::seconds(1);
inline constexpr std::int32_t kDefaultRefreshTime = 600;
inline constexpr std::int32_t kDefaultCheckIPTime = 60;

inline constexpr std::string_view kStatusNoIPv4 = "获取外网IPV4地址失败";
inline constexpr std::string_view kStatusNoIPv6 = "获取外网IPV6地址失败";
inline constexpr std::string_view kStatusNoKey = "id或key为空";

// The answer of a list, key or activation operation.
struct OpAnswer {
    int code = 0;  // 0 success, 1 failure
    std::string message;
};

// One DNS provider as its loop sees it.
class ProviderLoopTarget {
  public:
    virtual ~ProviderLoopTarget() = default;
    virtual Provider Id() const = 0;
    virtual std::string_view StartText() const = 0;  // "init alidns"
    // The live RefreshTime; SetRefreshTime changes it in memory only.
    virtual std::int32_t RefreshTime() const = 0;
    virtual void SetRefreshTime(std::int32_t seconds) = 0;
    // One pass over the entries; takes the provider's pass lock itself.
    virtual void Pass() = 0;
};

// The cadence of a provider's loop: the counter starts at kForcePass; each tick with the
// switch on counts one and runs a pass once the count reaches RefreshTime.
class ProviderLoop {
  public:
    ProviderLoop(ProviderLoopTarget& target, DdnsState& state);
    void Tick();
    void Run(platform::Clock& clock, std::stop_token stop);  // logs the start text first

  private:
    ProviderLoopTarget& target_;
    DdnsState& state_;
};

// The public-address watcher: on every CheckIPTime-th tick with the switch on it reads
// both addresses; a change forces a pass of every provider.
class AddressWatcher {
  public:
    using Lookup = std::string (*)();
    AddressWatcher(DdnsState& state, Lookup v4, Lookup v6);
    void Tick();
    void Run(platform::Clock& clock, std::stop_token stop);

  private:
    DdnsState& state_;
    Lookup v4_;
    Lookup v6_;
    std::int32_t count_ = 0;
};

// The shared first step of a pass: the address an entry should carry. `value` is the
// entry's (fixed entries keep it); false, with the status text, when a following entry's
// address is not known.
struct AddressStep {
    bool ok = true;
    std::string value;
    std::string_view status;
};
AddressStep EntryAddress(const DdnsState& state, bool fixed, std::string_view type,
                         std::string_view value);

// Dynamic DNS on for all providers (the live Switch of DNSConfig).
bool DnsSwitchOn();

// Providers register their loop target at start (before InitDns runs its loops).
void RegisterProvider(ProviderLoopTarget& target);
std::vector<ProviderLoopTarget*> RegisteredProviders();

// The start function: reads both public addresses, then runs every provider's loop and
// the watcher on tasks of their own until the stop is requested.
void InitDns(std::stop_token stop);

// The look-ups InitDns and the watcher use (the echo endpoints of conf/service.json).
std::string LookUpIPv4();
std::string LookUpIPv6();

}  // namespace qvhub::ddns
