#include "files/password_throttle.h"

#include <algorithm>

namespace qvhub::files {
namespace {

std::string ClientKey(std::string_view share, std::string_view client) {
    std::string key(share);
    key += '\n';
    key += client;
    return key;
}

}  // namespace

std::chrono::nanoseconds PasswordThrottle::Remaining(Table& table, const std::string& key,
                                                     platform::Clock::Instant now) {
    auto it = table.find(key);
    if (it == table.end()) return {};
    if (now - it->second.last > limits_.forgetAfter) {
        table.erase(it);
        return {};
    }
    return std::max(std::chrono::nanoseconds{}, it->second.blockedUntil - now);
}

std::int64_t PasswordThrottle::WaitSeconds(std::string_view share, std::string_view client) {
    const auto now = clock_.Steady();
    std::lock_guard lock(throttleMutex_);
    const auto wait = std::max(Remaining(clients_, ClientKey(share, client), now),
                               Remaining(shares_, std::string(share), now));
    const auto s = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return s;
}

void PasswordThrottle::Count(Table& table, const std::string& key, int free,
                             std::chrono::seconds cap, platform::Clock::Instant now) {
    auto& e = table[key];
    if (e.failures > 0 && now - e.last > limits_.forgetAfter) e = Entry{};
    ++e.failures;
    e.last = now;
    if (e.failures > free) {
        const int doublings = std::min(e.failures - free - 1, 30);
        const auto wait = std::min<std::chrono::seconds>(limits_.firstWait * (1LL << doublings), cap);
        e.blockedUntil = now + wait;
    }
    if (table.size() > limits_.maxEntries) Trim(table, now);
}

void PasswordThrottle::Trim(Table& table, platform::Clock::Instant now) {
    std::erase_if(table, [&](const auto& kv) { return now - kv.second.last > limits_.forgetAfter; });
    while (table.size() > limits_.maxEntries) {
        auto stalest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        table.erase(stalest);
    }
}

void PasswordThrottle::Failed(std::string_view share, std::string_view client) {
    const auto now = clock_.Steady();
    std::lock_guard lock(throttleMutex_);
    Count(clients_, ClientKey(share, client), limits_.clientFreeFailures, limits_.clientMaxWait,
          now);
    Count(shares_, std::string(share), limits_.shareFreeFailures, limits_.shareMaxWait, now);
}

void PasswordThrottle::Succeeded(std::string_view share, std::string_view client) {
    std::lock_guard lock(throttleMutex_);
    clients_.erase(ClientKey(share, client));
}

}  // namespace qvhub::files
