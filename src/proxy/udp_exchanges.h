#pragma once

// The destinations of one UDP association: a reply is let through only from a destination
// the client sent to within `life`, and gets the header the client used for it. Either
// direction moves the expiry on. No sockets; the caller passes the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qvhub::proxy {

template <typename Key>
class UdpExchanges {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    enum class Use { kNew, kKnown, kFull };

    UdpExchanges(Duration life, std::size_t cap) : life_(life), cap_(cap) {}

    // A client datagram to `to`; kFull: dropped, the table holds `cap` live destinations.
    Use Sent(const Key& to, std::span<const std::uint8_t> header, Instant now) {
        auto it = table_.find(to);
        if (it != table_.end() && now <= it->second.expiry) {
            it->second.expiry = now + life_;
            return Use::kKnown;
        }
        if (it != table_.end()) table_.erase(it);
        if (table_.size() >= cap_) Sweep(now);
        if (table_.size() >= cap_) return Use::kFull;
        table_.emplace(to, Entry{now + life_, {header.begin(), header.end()}});
        return Use::kNew;
    }

    // A datagram from `from`: the header to put in front of it, or null (drop it).
    const std::vector<std::uint8_t>* Reply(const Key& from, Instant now) {
        auto it = table_.find(from);
        if (it == table_.end()) return nullptr;
        if (now > it->second.expiry) {
            table_.erase(it);
            return nullptr;
        }
        it->second.expiry = now + life_;
        return &it->second.header;
    }

    void Sweep(Instant now) {
        std::erase_if(table_, [&](const auto& e) { return now > e.second.expiry; });
    }
    std::size_t Size() const { return table_.size(); }

  private:
    struct Entry {
        Instant expiry;
        std::vector<std::uint8_t> header;
    };
    const Duration life_;
    const std::size_t cap_;
    std::map<Key, Entry> table_;
};

}  // namespace qvhub::proxy
