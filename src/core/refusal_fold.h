#pragma once

// Refusals counted per client address, so that one address cannot flood the logs: in each
// window only the first few of an address are recorded; the rest are counted, and the
// count goes with that address's next recorded refusal.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvhub::core {

class RefusalFold {
  public:
    explicit RefusalFold(std::size_t shownPerWindow = 10, std::int64_t windowSeconds = 60,
                         std::size_t maxAddresses = 4096)
        : shown_(shownPerWindow), window_(windowSeconds), max_(maxAddresses) {}

    // Whether this refusal is recorded; if so, *folded is the number of the address's
    // refusals left out since its last record.
    bool Record(std::string_view address, std::int64_t now, std::uint64_t* folded) {
        std::lock_guard lock(refusalFoldMutex_);
        auto it = entries_.find(std::string(address));
        if (it == entries_.end()) {
            if (entries_.size() >= max_) Sweep(now);
            it = entries_.emplace(std::string(address), Entry{now, 0, 0}).first;
        }
        auto& e = it->second;
        if (now - e.windowStart >= window_ || now < e.windowStart) {
            e.windowStart = now;
            e.shown = 0;
        }
        if (e.shown >= shown_) {
            ++e.folded;
            return false;
        }
        ++e.shown;
        *folded = e.folded;
        e.folded = 0;
        return true;
    }

  private:
    struct Entry {
        std::int64_t windowStart;
        std::size_t shown;
        std::uint64_t folded;
    };

    // Full: addresses whose window is over and that owe no count go; if that is not
    // enough, all go (their counts are lost rather than the table growing).
    void Sweep(std::int64_t now) {
        std::erase_if(entries_, [&](const auto& kv) {
            return kv.second.folded == 0 && now - kv.second.windowStart >= window_;
        });
        if (entries_.size() >= max_) entries_.clear();
    }

    const std::size_t shown_;
    const std::int64_t window_;
    const std::size_t max_;
    std::mutex refusalFoldMutex_;  // guards entries_
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qvhub::core
