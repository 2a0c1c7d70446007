#include "platform/random.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace qvhub::platform {

void RandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No secure source means no safe token can be made at all.
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint32_t RandomBelow(std::uint32_t bound) {
    if (bound <= 1) return 0;
    // Reject the top slice of the 32-bit range that would favour small values.
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    for (;;) {
        std::uint32_t v = 0;
        RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
        if (v < limit) return v % bound;
    }
}

std::string RandomHex(std::size_t n) {
    std::string bytes(n, '\0');
    RandomBytes({reinterpret_cast<std::uint8_t*>(bytes.data()), n});
    std::string out;
    out.reserve(2 * n);
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace qvhub::platform
