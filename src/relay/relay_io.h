#pragma once

#include <boost/asio/io_context.hpp>

namespace qvhub::relay {

// The relay's network thread: one io_context for the mapping server, the mapping client,
// their connections and pipes, so a connection's tasks never run concurrently.
boost::asio::io_context& RelayIo();

}  // namespace qvhub::relay
