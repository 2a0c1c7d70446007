#pragma once

// Key allocation of one client connection: upward from the last key given out, 65535
// wrapping to 0, keys in use skipped; none when the search comes back round.

#include <cstdint>
#include <optional>

namespace qvhub::tunnel {

template <class Taken>
std::optional<std::uint16_t> NextFreeKey(std::uint16_t current, Taken&& taken) {
    std::uint16_t k = current;
    for (;;) {
        k = static_cast<std::uint16_t>(k + 1);
        if (k == current) return std::nullopt;
        if (!taken(k)) return k;
    }
}

}  // namespace qvhub::tunnel
