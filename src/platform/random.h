#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qvhub::platform {

// Fills the buffer from the kernel's cryptographic random source.
void RandomBytes(std::span<std::uint8_t> out);

// A uniformly drawn integer in [0, bound), without modulo bias.
std::uint32_t RandomBelow(std::uint32_t bound);

// n random bytes as lower-case hexadecimal (2n characters).
std::string RandomHex(std::size_t n);

}  // namespace qvhub::platform
