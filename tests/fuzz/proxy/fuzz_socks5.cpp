// Fuzz entry point: the SOCKS5 negotiation (with and without login) and the UDP header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proxy/socks5_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::proxy;
    std::span<const std::uint8_t> in(data, size);
    for (const bool login : {false, true}) {
        Socks5Negotiation n(login ? Socks5Negotiation::CheckLogin(
                                        [](std::string_view u, std::string_view p) { return u == p; })
                                  : nullptr);
        std::span<const std::uint8_t> rest = in;
        while (!rest.empty() && !n.Done() && !n.Failed()) {
            const auto used = n.Put(rest.subspan(0, 1 + rest.size() / 3));
            if (used == 0) break;
            rest = rest.subspan(used);
        }
    }
    (void)ParseSocks5UdpHeader(in);
    return 0;
}
