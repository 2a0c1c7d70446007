#include "platform/port_dial.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct DialState {
    explicit DialState(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    bool timedOut = false;
};

std::string Unbracket(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

ErrnoClass KindOf(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return ErrnoClass::Other;
    return ClassifyErrno(ec.value());
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, PortDialFailure>> DialFromPort(
    std::string address, std::uint16_t port, std::uint16_t localPort,
    std::chrono::milliseconds limit) {
    const auto ex = co_await asio::this_coro::executor;
    address = Unbracket(std::move(address));
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    const auto target = address.find(':') == std::string::npos
                            ? fmt::format("{}:{}", address, port)
                            : fmt::format("[{}]:{}", address, port);
    const auto local = ip.is_v6() ? fmt::format("[::]:{}", localPort) : fmt::format(":{}", localPort);
    auto fail = [&](const std::string& reason, ErrnoClass kind) {
        return std::unexpected(
            PortDialFailure{fmt::format("dial tcp {}->{}: {}", local, target, reason), kind});
    };
    if (ec) co_return fail("not an IP address", ErrnoClass::Other);

    auto st = std::make_shared<DialState>(ex);
    const tcp::endpoint remote(ip, port);
    st->socket.open(remote.protocol(), ec);
    if (ec) co_return fail(ec.message(), KindOf(ec));
    st->socket.set_option(tcp::socket::reuse_address(true), ec);
    const int on = 1;
    if (::setsockopt(st->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        co_return fail(error_code(errno, boost::system::system_category()).message(),
                       ClassifyErrno(errno));
    const auto any = ip.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                : asio::ip::address(asio::ip::address_v4::any());
    st->socket.bind(tcp::endpoint(any, localPort), ec);
    if (ec) co_return fail("bind: " + ec.message(), KindOf(ec));

    if (limit.count() > 0) {
        st->timer.expires_after(limit);
        st->timer.async_wait([st](error_code e) {
            if (e) return;
            st->timedOut = true;
            st->socket.close(e);
        });
    }
    co_await st->socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    st->timer.cancel();
    if (st->timedOut) co_return fail("i/o timeout", ErrnoClass::Other);
    if (ec) co_return fail("connect: " + ec.message(), KindOf(ec));
    co_return std::move(st->socket);
}

}  // namespace qvhub::platform
