#pragma once

// A TCP dial from a chosen local port with SO_REUSEADDR and SO_REUSEPORT, so one local
// port serves a server connection and, at the same time, dials to a peer (hole punching
// needs the NAT to see every attempt from the mapped port). Users link qvhub_dial.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/socket_errors.h"

namespace qvhub::platform {

struct PortDialFailure {
    std::string message;  // "dial tcp <local>-><target>: <reason>"
    ErrnoClass kind = ErrnoClass::Other;
};

// Connects to an address (IPv4, or IPv6 with or without brackets; no names) from local
// port `localPort` on every local address of the target's family. `limit` bounds the
// connect; zero leaves the system's time-out ("i/o timeout" at the limit).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, PortDialFailure>> DialFromPort(
    std::string address, std::uint16_t port, std::uint16_t localPort,
    std::chrono::milliseconds limit);

}  // namespace qvhub::platform
