#pragma once

// Copies bytes both ways between two connected TCP sockets, for relays of plain streams
// (tunnels, proxies, forwarders). Users link qvhub_asio.
//
// The end of the stream on one side half-closes the other side's sending direction, so a
// peer that finishes sending still gets its answer; a read or write error closes both
// sockets, which ends the other direction too. Answers once both directions are done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvhub::platform {

struct BytePipeCounts {
    std::uint64_t aToB = 0;
    std::uint64_t bToA = 0;
};

namespace detail {
inline boost::asio::awaitable<void> CopyOneWay(boost::asio::ip::tcp::socket& from,
                                               boost::asio::ip::tcp::socket& to,
                                               std::uint64_t& count, std::size_t chunk) {
    namespace asio = boost::asio;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await from.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (!ec)
            co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            from.close(ec);
            to.close(ec);
            co_return;
        }
        count += n;
    }
}
}  // namespace detail

// Both sockets must belong to the executor the caller runs on.
inline boost::asio::awaitable<BytePipeCounts> BytePipe(boost::asio::ip::tcp::socket& a,
                                                       boost::asio::ip::tcp::socket& b,
                                                       std::size_t chunk = 64 * 1024) {
    using namespace boost::asio::experimental::awaitable_operators;
    BytePipeCounts counts;
    co_await (detail::CopyOneWay(a, b, counts.aToB, chunk) &&
              detail::CopyOneWay(b, a, counts.bToA, chunk));
    co_return counts;
}

}  // namespace qvhub::platform
