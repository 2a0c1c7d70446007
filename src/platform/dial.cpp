#include "platform/dial.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What the time-out closes; shared with the timer's handler, which may run after Dial
// has answered.
struct DialState {
    explicit DialState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool timedOut = false;
};

std::string Unbracket(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool IsLoopbackTarget(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

asio::awaitable<Result<DialedConn>> Dial(std::string host, std::uint16_t port,
                                         std::chrono::milliseconds limit) {
    const auto ex = co_await asio::this_coro::executor;
    host = Unbracket(std::move(host));
    const auto target = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                            : fmt::format("[{}]:{}", host, port);
    auto st = std::make_shared<DialState>(ex);
    if (limit.count() > 0) {
        st->timer.expires_after(limit);
        st->timer.async_wait([st](error_code ec) {
            if (ec) return;
            st->timedOut = true;
            st->resolver.cancel();
            st->socket.close(ec);
        });
    }
    auto fail = [&](const std::string& reason) -> Result<DialedConn> {
        st->timer.cancel();
        return Fail("dial tcp {}: {}", target, st->timedOut ? "i/o timeout" : reason);
    };

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (const auto ip = asio::ip::make_address(host, ec); !ec) {
        endpoints.emplace_back(ip, port);
    } else {
        const auto found = co_await st->resolver.async_resolve(
            host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || found.empty())
            co_return fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no address"));
        for (const auto& e : found) endpoints.push_back(e.endpoint());
    }

    error_code last;
    for (const auto& endpoint : endpoints) {
        if (st->timedOut) break;
        st->socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        co_await st->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && !st->timedOut) {
            st->timer.cancel();
            DialedConn conn{std::move(st->socket), {}};
            // Registered before the caller can forward a byte on it. The local end counts
            // too: "0.0.0.0" reaches this machine over loopback as well.
            const auto local = conn.socket.local_endpoint(ec);
            if (ec) co_return fail(ec.message());
            if (IsLoopbackTarget(endpoint.address()) || IsLoopbackTarget(local.address()))
                conn.mark =
                    OwnConnectionRegistry().Register(local.address().to_string(), local.port());
            co_return conn;
        }
        last = ec;
        st->socket.close(ec);
    }
    co_return fail(last ? last.message() : "no address");
}

}  // namespace qvhub::platform
