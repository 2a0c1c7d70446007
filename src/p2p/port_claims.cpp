#include "p2p/port_claims.h"

#include <iterator>

namespace qvhub::p2p {

std::uint16_t PortClaims::ClaimFrom(int slot, bool import, std::uint16_t from,
                                    const std::function<bool(std::uint16_t)>& taken) {
    std::lock_guard lock(portClaimsMutex_);
    for (std::uint32_t p = from == 0 ? 1 : from; p <= 65535; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        auto it = held_.find(port);
        if (it != held_.end() && it->second.slot != slot) continue;
        if (taken(port)) continue;
        for (auto h = held_.begin(); h != held_.end();)
            h = (h->second.slot == slot && h->second.import == import) ? held_.erase(h) : std::next(h);
        held_[port] = {slot, import};
        return port;
    }
    return 0;
}

void PortClaims::Release(int slot) {
    std::lock_guard lock(portClaimsMutex_);
    for (auto h = held_.begin(); h != held_.end();)
        h = h->second.slot == slot ? held_.erase(h) : std::next(h);
}

bool PortClaims::HeldByOther(int slot, std::uint16_t port) const {
    std::lock_guard lock(portClaimsMutex_);
    auto it = held_.find(port);
    return it != held_.end() && it->second.slot != slot;
}

PortClaims& SlotPorts() {
    static PortClaims* claims = new PortClaims();
    return *claims;
}

}  // namespace qvhub::p2p
