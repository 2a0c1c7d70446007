#include "platform/dual_listener.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

namespace qvhub::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> ListenDualStack(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    auto fail = [&](const boost::system::error_code& e) {
        return Fail("listen tcp :{}: {}", port, e.message());
    };
    acceptor.open(tcp::v6(), ec);
    if (ec) return fail(ec);
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail(ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return fail(boost::system::error_code(errno, boost::system::system_category()));
    acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (ec) return fail(ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    return acceptor;
}

}  // namespace qvhub::platform
