#pragma once

// Picking what to drop from a capped table of sources (UDP senders and the like): when the
// table is full, the longest idle eighth goes at once, so a flood of new sources costs one
// pass per eighth of the cap instead of one per source.

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qvhub::platform {

// The sockets one table of sources may hold open: `cap`, and never more than a quarter of
// the process's descriptor limit, so the rest of the service keeps descriptors to work with.
inline std::size_t SocketCap(std::size_t cap) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return cap;
    return std::clamp<std::size_t>(static_cast<std::size_t>(r.rlim_cur / 4), 16, cap);
}

// How many entries to drop from a full table of `cap`.
inline std::size_t EvictBatch(std::size_t cap) { return std::max<std::size_t>(1, cap / 8); }

// The keys of the `count` entries with the oldest last activity (all when fewer).
template <class Instant, class Key>
std::vector<Key> MostIdle(std::vector<std::pair<Instant, Key>> entries, std::size_t count) {
    count = std::min(count, entries.size());
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Key> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) keys.push_back(entries[i].second);
    return keys;
}

}  // namespace qvhub::platform
