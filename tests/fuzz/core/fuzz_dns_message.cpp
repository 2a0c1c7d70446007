// Fuzz entry point: the DNS reply reader. The first two bytes are the id waited for; the
// rest is the packet. A reply names only dotted IPv4 addresses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    auto r = qvhub::core::ParseAReply(std::span(data + 2, size - 2), id);
    if (r && !r->matches && !r->addresses.empty()) __builtin_trap();
    if (r)
        for (const auto& a : r->addresses)
            if (a.size() < 7 || a.size() > 15) __builtin_trap();
    return 0;
}
