#pragma once

// Bounded socket steps and the two-way relay the proxies share: a write has its own time
// limit; the relay ends when neither direction carried a byte for `idle`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <span>

#include "platform/clock.h"

namespace qvhub::proxy {

using Duration = std::chrono::steady_clock::duration;

boost::asio::awaitable<std::size_t> ReadSomeBounded(boost::asio::ip::tcp::socket& s,
                                                    boost::asio::mutable_buffer b, Duration limit,
                                                    boost::system::error_code& ec);
boost::asio::awaitable<void> WriteBounded(boost::asio::ip::tcp::socket& s,
                                          boost::asio::const_buffer b, Duration limit,
                                          boost::system::error_code& ec);
// End of stream on one side half-closes the other; an error, a write stalled for
// `writeLimit` or the idle limit (IdleRule on `clock`) closes both.
boost::asio::awaitable<void> Relay(boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b,
                                   Duration idle, Duration writeLimit, platform::Clock& clock);

}  // namespace qvhub::proxy
