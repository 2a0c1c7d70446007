#pragma once

// The outgoing TCP connect of every relay (forwarder, proxies, tunnels, P2P): a host name
// or address, a time limit, and the loopback rule. A connection to a loopback target has
// its local end registered with OwnConnectionRegistry() before Dial answers, so whatever
// the relay forwards on it never gets the loopback sign-in. Users link qvhub_dial.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/own_connections.h"

namespace qvhub::platform {

struct DialedConn {
    boost::asio::ip::tcp::socket socket;
    // Keep it for as long as the socket is open: it ends the loopback registration.
    OwnConnections::Mark mark;
};

// Connects to host:port. The host is an address (IPv6 with or without brackets) or a name
// for the system resolver; the addresses of a name are tried in turn. `limit` bounds the
// connects (a name's look-up is bounded by the resolver's own time-outs); zero leaves the
// system's connect time-out. The calling coroutine's executor must not run two of its
// handlers at once (one thread per io_context, or a strand).
// Errors read "dial tcp <host>:<port>: <reason>", the reason "i/o timeout" at the limit.
boost::asio::awaitable<Result<DialedConn>> Dial(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds limit);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackTarget(const boost::asio::ip::address& address);

}  // namespace qvhub::platform
