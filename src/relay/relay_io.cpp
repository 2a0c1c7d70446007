#include "relay/relay_io.h"

#include "core/log.h"
#include "platform/read_ahead.h"

namespace qvhub::relay {

boost::asio::io_context& RelayIo() {
    static boost::asio::io_context& io = platform::NewThreadIo(
        [](const std::exception& e) { core::qvlog::Error("relay network thread: {}", e.what()); });
    return io;
}

}  // namespace qvhub::relay
