#pragma once

// Every way a streaming codec's tests feed it: the input whole, one byte at a time, split
// in two at every position, and (for short inputs) in three at every pair of positions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvhub::test {

using Chunks = std::vector<std::span<const std::uint8_t>>;

struct Feeding {
    std::string name;  // for failure messages
    Chunks chunks;
};

inline std::vector<Feeding> EveryFeeding(std::span<const std::uint8_t> input,
                                         std::size_t threeWayUpTo = 200) {
    std::vector<Feeding> out;
    out.push_back({"whole", {input}});
    Feeding bytes{"byte by byte", {}};
    for (std::size_t i = 0; i < input.size(); ++i) bytes.chunks.push_back(input.subspan(i, 1));
    out.push_back(std::move(bytes));
    for (std::size_t i = 1; i < input.size(); ++i)
        out.push_back({"split at " + std::to_string(i), {input.first(i), input.subspan(i)}});
    if (input.size() <= threeWayUpTo)
        for (std::size_t i = 1; i < input.size(); ++i)
            for (std::size_t j = i + 1; j < input.size(); ++j)
                out.push_back({"split at " + std::to_string(i) + "," + std::to_string(j),
                               {input.first(i), input.subspan(i, j - i), input.subspan(j)}});
    return out;
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qvhub::test
