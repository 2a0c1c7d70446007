#pragma once

// The local ports the slots hold (export ports of server connections, import ports of
// IPv6 listeners). A probe with SO_REUSEADDR sees a connected socket's port as free, so
// the port cursors ask this table too: a port another slot holds is skipped.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace qvhub::p2p {

class PortClaims {
  public:
    // The first port from `from` upward that no other slot holds and `taken` reports
    // free; it is held for `slot` from then on (its earlier port of this kind is let go).
    // 0 when none is left below 65536.
    std::uint16_t ClaimFrom(int slot, bool import, std::uint16_t from,
                            const std::function<bool(std::uint16_t)>& taken);
    // Lets go of every port the slot holds.
    void Release(int slot);
    bool HeldByOther(int slot, std::uint16_t port) const;

  private:
    struct Holder {
        int slot;
        bool import;
    };
    mutable std::mutex portClaimsMutex_;  // guards held_
    std::map<std::uint16_t, Holder> held_;
};

PortClaims& SlotPorts();

}  // namespace qvhub::p2p
