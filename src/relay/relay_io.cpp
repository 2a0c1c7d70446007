#include "relay/relay_io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

#include "core/log.h"

namespace qvhub::relay {

boost::asio::io_context& RelayIo() {
    static boost::asio::io_context* io = [] {
        auto* ctx = new boost::asio::io_context(1);
        std::thread([ctx] {
            auto guard = boost::asio::make_work_guard(*ctx);
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    core::qvlog::Error("relay network thread: {}", e.what());
                }
            }
        }).detach();
        return ctx;
    }();
    return *io;
}

}  // namespace qvhub::relay
