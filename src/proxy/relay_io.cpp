#include "proxy/relay_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_pipe.h"
#include "proxy/idle_rule.h"

namespace qvhub::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most one move of a bulk stream carries.
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

void LimitWrites(tcp::socket& s, Duration writeLimit) {
    const auto ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(writeLimit).count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

namespace {

asio::awaitable<void> Watch(tcp::socket& a, tcp::socket& b, const IdleRule& idle) {
    asio::steady_timer t(a.get_executor());
    for (;;) {
        t.expires_after(idle.Left());
        auto [ec] = co_await t.async_wait(kTuple);
        if (ec) co_return;  // cancelled: both directions are done
        if (idle.Expired()) {
            error_code ignored;
            a.close(ignored);
            b.close(ignored);
            co_return;
        }
    }
}
}  // namespace

void StepDeadline::Arm(Duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([expire = expire_](error_code ec) {
        if (!ec) (*expire)();
    });
}

asio::awaitable<std::size_t> ReadSomeBounded(tcp::socket& s, asio::mutable_buffer b, Duration limit,
                                             error_code& ec) {
    asio::steady_timer t(s.get_executor(), limit);
    auto r = co_await (s.async_read_some(b, kTuple) || t.async_wait(kTuple));
    if (r.index() == 1) {
        ec = asio::error::timed_out;
        co_return 0;
    }
    auto [e, n] = std::get<0>(r);
    ec = e;
    co_return n;
}

asio::awaitable<void> WriteBounded(tcp::socket& s, asio::const_buffer b, Duration limit,
                                   error_code& ec) {
    asio::steady_timer t(s.get_executor(), limit);
    auto r = co_await (asio::async_write(s, b, kTuple) || t.async_wait(kTuple));
    if (r.index() == 1) {
        ec = asio::error::timed_out;
        co_return;
    }
    ec = std::get<0>(std::get<0>(r));
}

asio::awaitable<void> Relay(tcp::socket& a, tcp::socket& b, Duration idle, Duration writeLimit,
                            platform::Clock& clock) {
    // A write stalls at most `writeLimit`: the sockets carry it as their TCP user time-out,
    // so no timer runs per move.
    LimitWrites(a, writeLimit);
    LimitWrites(b, writeLimit);
    IdleRule rule(clock, idle);
    co_await (platform::BytePipe(a, b, kChunk, [&rule] { rule.Saw(); }) || Watch(a, b, rule));
}

Result<std::uint16_t> OpenListener(boost::asio::ip::tcp::acceptor& a, const std::string& ip,
                                   std::uint16_t port, bool emptyIsAny) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::string host = ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto address = host.empty() && emptyIsAny ? asio::ip::address(asio::ip::address_v4::any())
                                                    : asio::ip::make_address(host, ec);
    if (!ec) {
        const asio::ip::tcp::endpoint ep(address, port);
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && address.is_v6() && address.to_v6().is_unspecified())
            a.set_option(asio::ip::v6_only(false), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) a.non_blocking(true, ec);
    }
    std::uint16_t bound = 0;
    if (!ec) bound = a.local_endpoint(ec).port();
    if (ec) return Fail("listen tcp {}:{}: {}", ip, port, ec.message());
    return bound;
}

asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor, IoPool& pool, OnAccept admit) {
    constexpr int kAcceptBatch = 63;
    for (;;) {
        auto& io = pool.Next();
        auto [ec, socket] = co_await acceptor.async_accept(io, kTuple);
        if (ec) {
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        admit(io, std::move(socket));
        for (int i = 0; i < kAcceptBatch; ++i) {
            auto& next = pool.Next();
            asio::ip::tcp::socket more = acceptor.accept(next, ec);
            if (ec) break;
            admit(next, std::move(more));
        }
    }
}

}  // namespace qvhub::proxy
