#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvhub::test {

// n bytes that look random and hardly compress, the same for the same seed.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

}  // namespace qvhub::test
