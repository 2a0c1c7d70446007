#pragma once

// A TCP listener on every local address, IPv6 with IPv4 mapped in, with SO_REUSEADDR and
// SO_REUSEPORT so it can share its port with connections dialled from it. Users link
// qvhub_dial.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include "platform/error.h"

namespace qvhub::platform {

// Errors read "listen tcp :<port>: <reason>".
Result<boost::asio::ip::tcp::acceptor> ListenDualStack(const boost::asio::any_io_executor& ex,
                                                       std::uint16_t port);

}  // namespace qvhub::platform
