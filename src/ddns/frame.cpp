#include "ddns/frame.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"

namespace qvhub::ddns {
namespace {

std::mutex providersMutex;
std::vector<ProviderLoopTarget*> providers;  // guarded by providersMutex

}  // namespace

bool DnsSwitchOn() {
    return core::Settings().Read([](const core::TotalAllData& s) { return s.DNSConfig.Switch; });
}

ProviderLoop::ProviderLoop(ProviderLoopTarget& target, DdnsState& state)
    : target_(target), state_(state) {}

void ProviderLoop::Tick() {
    if (!DnsSwitchOn()) return;
    auto& counter = state_.RefreshCount(target_.Id());
    const std::int32_t count = counter.load() + 1;
    counter = count;
    auto refresh = target_.RefreshTime();
    if (refresh <= 0) {
        refresh = kDefaultRefreshTime;
        target_.SetRefreshTime(refresh);
    }
    if (count < refresh) return;
    counter = 0;
    target_.Pass();
}

void ProviderLoop::Run(platform::Clock& clock, std::stop_token stop) {
    core::qvlog::Info("{}", target_.StartText());
    state_.RefreshCount(target_.Id()) = kForcePass;
    while (clock.SleepFor(kTick, stop)) Tick();
}

AddressWatcher::AddressWatcher(DdnsState& state, Lookup v4, Lookup v6)
    : state_(state), v4_(v4), v6_(v6) {}

void AddressWatcher::Tick() {
    auto [on, interval] = core::Settings().Read([](const core::TotalAllData& s) {
        return std::pair(s.DNSConfig.Switch, s.DNSConfig.CheckIPTime);
    });
    if (!on) return;
    if (interval <= 0) {
        interval = kDefaultCheckIPTime;
        core::Settings().Mutate([](core::TotalAllData& s) {
            if (s.DNSConfig.CheckIPTime <= 0) s.DNSConfig.CheckIPTime = kDefaultCheckIPTime;
        });
    }
    if (count_ + 1 < interval) {
        ++count_;
        return;
    }
    count_ = 0;
    const auto v4 = v4_();
    if (v4 != state_.ExternalIP() && v4 != core::kNoPublicIPv4) {
        state_.SetExternalIP(v4);
        state_.ForceAllPasses();
        core::qvlog::Info("update externalIP = {}", v4);
    }
    const auto v6 = v6_();
    if (v6 != state_.ExternalIPV6() && v6 != core::kNoPublicIPv6) {
        state_.SetExternalIPV6(v6);
        state_.ForceAllPasses();
        core::qvlog::Info("update externalIPV6 = {}", v6);
    }
}

void AddressWatcher::Run(platform::Clock& clock, std::stop_token stop) {
    while (clock.SleepFor(kTick, stop)) Tick();
}

AddressStep EntryAddress(const DdnsState& state, bool fixed, std::string_view type,
                         std::string_view value) {
    if (fixed) return {true, std::string(value), {}};
    const bool v6 = type == "AAAA";
    auto address = v6 ? state.ExternalIPV6() : state.ExternalIP();
    if (address == (v6 ? core::kNoPublicIPv6 : core::kNoPublicIPv4))
        return {false, std::move(address), v6 ? kStatusNoIPv6 : kStatusNoIPv4};
    return {true, std::move(address), {}};
}

void RegisterProvider(ProviderLoopTarget& target) {
    std::lock_guard lock(providersMutex);
    if (std::find(providers.begin(), providers.end(), &target) == providers.end())
        providers.push_back(&target);
}

std::vector<ProviderLoopTarget*> RegisteredProviders() {
    std::lock_guard lock(providersMutex);
    auto out = providers;
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Id() < b->Id(); });
    return out;
}

std::string LookUpIPv4() {
    return core::GetExternalIP();
}

std::string LookUpIPv6() {
    return core::GetExternalIPV6();
}

void InitDns(std::stop_token stop) {
    auto& state = State();
    state.SetExternalIP(LookUpIPv4());
    state.SetExternalIPV6(LookUpIPv6());
    core::qvlog::Info("externalIP = {}", state.ExternalIP());
    core::qvlog::Info("externalIPV6 = {}", state.ExternalIPV6());

    // The loops live as long as this task: until the stop (the service never asks).
    auto& clock = platform::SystemClock();
    std::vector<std::jthread> tasks;
    for (auto* p : RegisteredProviders())
        tasks.emplace_back([p, &state, &clock, stop] { ProviderLoop(*p, state).Run(clock, stop); });
    tasks.emplace_back([&state, &clock, stop] {
        AddressWatcher(state, &LookUpIPv4, &LookUpIPv6).Run(clock, stop);
    });
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    // jthreads join here; their loops end at the same stop token.
}

namespace {
core::StartStepRegistrar registerInitDns("InitDns", &InitDns);
}  // namespace

}  // namespace qvhub::ddns
