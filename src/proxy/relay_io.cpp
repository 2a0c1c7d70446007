#include "proxy/relay_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace qvhub::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 32 * 1024;

struct Activity {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

asio::awaitable<void> CopyOneWay(tcp::socket& from, tcp::socket& to, Activity& act,
                                 Duration writeLimit) {
    std::vector<std::uint8_t> buf(kChunk);
    error_code ec;
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (rec == asio::error::eof) {
            to.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (!rec) {
            act.last = std::chrono::steady_clock::now();
            co_await WriteBounded(to, asio::buffer(buf.data(), n), writeLimit, ec);
            act.last = std::chrono::steady_clock::now();
        }
        if (rec || ec) {
            from.close(ec);
            to.close(ec);
            co_return;
        }
    }
}

asio::awaitable<void> Watch(tcp::socket& a, tcp::socket& b, Activity& act, Duration idle) {
    asio::steady_timer t(a.get_executor());
    for (;;) {
        t.expires_at(act.last + idle);
        auto [ec] = co_await t.async_wait(kTuple);
        if (ec) co_return;  // cancelled: both directions are done
        if (std::chrono::steady_clock::now() >= act.last + idle) {
            error_code ignored;
            a.close(ignored);
            b.close(ignored);
            co_return;
        }
    }
}
}  // namespace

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

asio::awaitable<void> Relay(tcp::socket& a, tcp::socket& b, Duration idle, Duration writeLimit) {
    Activity act;
    co_await ((CopyOneWay(a, b, act, writeLimit) && CopyOneWay(b, a, act, writeLimit)) ||
              Watch(a, b, act, idle));
}

}  // namespace qvhub::proxy
