#pragma once

// What a failed bind or connect from a chosen local port means for the caller: the two
// errno values that say "this local port, not the peer" move a port cursor on.

#include <cerrno>

namespace qvhub::platform {

enum class ErrnoClass {
    AddressInUse,         // EADDRINUSE: another socket holds the local address
    AddressNotAvailable,  // EADDRNOTAVAIL: the local address or port cannot be used now
    Other,
};

constexpr ErrnoClass ClassifyErrno(int error) {
    if (error == EADDRINUSE) return ErrnoClass::AddressInUse;
    if (error == EADDRNOTAVAIL) return ErrnoClass::AddressNotAvailable;
    return ErrnoClass::Other;
}

// A failure of the local port itself: the next attempt should take another port.
constexpr bool IsLocalPortError(ErrnoClass c) { return c != ErrnoClass::Other; }

}  // namespace qvhub::platform
