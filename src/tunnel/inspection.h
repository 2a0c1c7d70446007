#pragma once

// The local tunnel's relay looks at every chunk of a visitor's TCP stream before it
// forwards it: a plain request for a blocked web-interface path gets a 403 and the end of
// the stream; a TLS handshake is answered here (https_takeover.h), which ends the stream
// after one request. Diagnostics go to standard output.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace qvhub::tunnel {

enum class Inspected { Forward, Blocked };

boost::asio::awaitable<Inspected> InspectChunk(std::shared_ptr<boost::asio::ip::tcp::socket> visitor,
                                               std::span<const std::uint8_t> chunk,
                                               std::chrono::milliseconds limit);

}  // namespace qvhub::tunnel
