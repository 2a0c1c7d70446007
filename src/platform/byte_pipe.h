#pragma once

// Copies bytes both ways between two connected TCP sockets, for relays of plain streams
// (tunnels, proxies, forwarders). Users link qvhub_asio.
//
// The end of the stream on one side half-closes the other side's sending direction, so a
// peer that finishes sending still gets its answer; a read or write error closes both
// sockets, which ends the other direction too. Answers once both directions are done.
//
// Each direction moves its bytes with splice(2) through a pipe of its own, so they never
// pass through user space. Splice cannot ask for MSG_NOSIGNAL, so it is used only while
// the process ignores SIGPIPE (the service does, see PrepareProcessLimits); otherwise, and
// where no pipe is to be had or a socket cannot splice, it copies through `chunk` bytes.
// `chunk` is also the most one splice moves; a pipe is made that large (up to 1 MiB).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"

namespace qvhub::platform {

struct BytePipeCounts {
    std::uint64_t aToB = 0;
    std::uint64_t bToA = 0;
};

namespace detail {

inline void CloseBoth(boost::asio::ip::tcp::socket& x, boost::asio::ip::tcp::socket& y) {
    boost::system::error_code ec;
    x.close(ec);
    y.close(ec);
}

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
            CloseBoth(from, to);
            co_return;
        }
        count += n;
    }
}

// Moves without a wait before other tasks of the thread get their turn.
inline constexpr int kSpliceMovesPerTurn = 16;
inline constexpr std::size_t kDefaultPipeBytes = 64 * 1024;
inline constexpr std::size_t kMaxPipeBytes = 1024 * 1024;

// Socket -> pipe -> socket. The pipe is filled only when empty, so a would-block from the
// filling splice is always the socket's. Readiness comes from Asio's waits, which re-arm
// the socket in the reactor each time, so bytes that came before a wait still wake it.
inline boost::asio::awaitable<void> SpliceOneWay(boost::asio::ip::tcp::socket& from,
                                                 boost::asio::ip::tcp::socket& to,
                                                 std::uint64_t& count, std::size_t chunk) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        co_await CopyOneWay(from, to, count, chunk);
        co_return;
    }
    const UniqueFd pipeOut(fds[0]), pipeIn(fds[1]);
    // A larger pipe moves more per call; where the system refuses, its default serves.
    if (chunk > kDefaultPipeBytes)
        (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min(chunk, kMaxPipeBytes)));
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    boost::system::error_code ec;
    bool moved = false;
    for (int turn = 0;; ++turn) {
        if (turn == kSpliceMovesPerTurn) {
            turn = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (!from.is_open() || !to.is_open()) break;
        }
        const ssize_t n = ::splice(from.native_handle(), nullptr, pipeIn.get(), nullptr, chunk, kFlags);
        if (n == 0) {
            to.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                turn = 0;
                co_await from.async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                continue;
            }
            // Nothing is held in the pipe: the buffer takes over.
            if (!moved && (errno == EINVAL || errno == ENOSYS)) {
                co_await CopyOneWay(from, to, count, chunk);
                co_return;
            }
            break;
        }
        moved = true;
        auto held = static_cast<std::size_t>(n);
        while (held > 0) {
            const ssize_t m = ::splice(pipeOut.get(), nullptr, to.native_handle(), nullptr, held, kFlags);
            if (m > 0) {
                held -= static_cast<std::size_t>(m);
                count += static_cast<std::uint64_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && errno == EAGAIN) {
                turn = 0;
                co_await to.async_wait(tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) continue;
            }
            CloseBoth(from, to);
            co_return;
        }
    }
    CloseBoth(from, to);
}

// Splice needs the sockets non-blocking; the mode they came with is restored at the end.
class NonBlockingFor {
  public:
    explicit NonBlockingFor(boost::asio::ip::tcp::socket& s) : s_(s), was_(s.non_blocking()) {
        boost::system::error_code ec;
        if (!was_) s_.non_blocking(true, ec);
    }
    ~NonBlockingFor() {
        boost::system::error_code ec;
        if (!was_ && s_.is_open()) s_.non_blocking(false, ec);
    }
    NonBlockingFor(const NonBlockingFor&) = delete;
    NonBlockingFor& operator=(const NonBlockingFor&) = delete;

  private:
    boost::asio::ip::tcp::socket& s_;
    bool was_;
};

enum class PipeWay { Splice, Copy };

inline bool SigPipeIgnored() {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

inline boost::asio::awaitable<BytePipeCounts> BytePipeBy(PipeWay way, boost::asio::ip::tcp::socket& a,
                                                         boost::asio::ip::tcp::socket& b,
                                                         std::size_t chunk) {
    using namespace boost::asio::experimental::awaitable_operators;
    BytePipeCounts counts;
    if (way == PipeWay::Copy) {
        co_await (CopyOneWay(a, b, counts.aToB, chunk) && CopyOneWay(b, a, counts.bToA, chunk));
        co_return counts;
    }
    const NonBlockingFor na(a), nb(b);
    co_await (SpliceOneWay(a, b, counts.aToB, chunk) && SpliceOneWay(b, a, counts.bToA, chunk));
    co_return counts;
}

}  // namespace detail

// Both sockets must belong to the executor the caller runs on, and its tasks must not run
// at once (one thread per io_context, or a strand): both directions use both sockets.
inline boost::asio::awaitable<BytePipeCounts> BytePipe(boost::asio::ip::tcp::socket& a,
                                                       boost::asio::ip::tcp::socket& b,
                                                       std::size_t chunk = 64 * 1024) {
    const auto way = detail::SigPipeIgnored() ? detail::PipeWay::Splice : detail::PipeWay::Copy;
    co_return co_await detail::BytePipeBy(way, a, b, chunk);
}

}  // namespace qvhub::platform
