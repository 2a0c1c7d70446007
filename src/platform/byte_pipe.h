#pragma once

// Copies bytes both ways between two connected TCP sockets, for relays of plain streams
// (tunnels, proxies, forwarders). Users link qvhub_asio.
//
// The end of the stream on one side half-closes the other side's sending direction, so a
// peer that finishes sending still gets its answer; a read or write error closes both
// sockets, which ends the other direction too. Answers once both directions are done.
//
// Each direction starts with plain reads into a 16 KiB buffer, sent on at once: requests
// and answers cost one read and one send. Reads are driven by an EdgeWatch on each socket
// (platform/edge_watch.h), so a read that came back short waits for the next edge rather
// than asking the socket again; where no watch is to be had, Asio's reads serve. Once a
// read fills the buffer the stream is bulk and moves with splice(2) through a pipe of its
// own, so its bytes never pass through user space, until a wake-up brings less than a
// buffer's worth again. Splice cannot ask for
// MSG_NOSIGNAL, so it is used only while the process ignores SIGPIPE (the service does,
// see PrepareProcessLimits); otherwise, and where no pipe is to be had or a socket cannot
// splice, bulk copies through `chunk` bytes. `chunk` is also the most one splice moves; a
// pipe is made that large (up to 1 MiB).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/edge_watch.h"
#include "platform/unique_fd.h"

namespace qvhub::platform {

struct BytePipeCounts {
    std::uint64_t aToB = 0;
    std::uint64_t bToA = 0;
};

// Called after every read and every write of either direction (an idle limit's clock).
using BytePipeMoved = std::function<void()>;

namespace detail {

// A pipe's read watches, one per socket (empty where the socket had none).
struct PipeWatches {
    std::optional<EdgeWatch> a, b;
    void Stop() {
        if (a) a->Stop();
        if (b) b->Stop();
    }
};

// The watches leave first, while the descriptors are still open, and a read parked on one
// of them wakes (Asio's own waits end with the close).
inline void CloseBoth(boost::asio::ip::tcp::socket& x, boost::asio::ip::tcp::socket& y,
                      PipeWatches& watches) {
    watches.Stop();
    boost::system::error_code ec;
    x.close(ec);
    y.close(ec);
}

// Moves without a wait before other tasks of the thread get their turn.
inline constexpr int kSpliceMovesPerTurn = 16;
inline constexpr std::size_t kDefaultPipeBytes = 64 * 1024;
inline constexpr std::size_t kMaxPipeBytes = 1024 * 1024;
// A direction starts with reads into a buffer this large; a read that fills it marks bulk.
inline constexpr std::size_t kFirstReadBytes = 16 * 1024;

// Sends all of data on a non-blocking socket, waiting for room only when it is full.
inline boost::asio::awaitable<boost::system::error_code> SendAll(boost::asio::ip::tcp::socket& to,
                                                                 const std::uint8_t* data,
                                                                 std::size_t n) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    while (n > 0) {
        const ssize_t w = ::send(to.native_handle(), data, n, MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            co_await to.async_wait(asio::ip::tcp::socket::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            continue;
        }
        co_return boost::system::error_code(w < 0 ? errno : EPIPE, boost::system::system_category());
    }
    co_return ec;
}

// A direction's pipe for splice(2), made at its first bulk read.
struct SplicePipe {
    UniqueFd out, in;
    static std::optional<SplicePipe> Make(std::size_t chunk) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
        SplicePipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
        // A larger pipe moves more per call; where the system refuses, its default serves.
        if (chunk > kDefaultPipeBytes)
            (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min(chunk, kMaxPipeBytes)));
        return p;
    }
};

enum class Burst { Drained, Ended, CannotSplice };

// Socket -> pipe -> socket while the stream stays bulk; Drained (pipe empty) once a wake-up
// brings less than a first read's worth, so small exchanges go back to plain reads, which
// wait without re-arming the socket. The pipe is filled only when empty, so a would-block
// from the filling splice is always the socket's. Asio's waits re-arm the socket in the
// reactor each time, so bytes that came before a wait still wake it.
inline boost::asio::awaitable<Burst> SpliceBurst(boost::asio::ip::tcp::socket& from,
                                                 boost::asio::ip::tcp::socket& to, SplicePipe& pipe,
                                                 std::uint64_t& count, std::size_t chunk,
                                                 const BytePipeMoved* moved,
                                                 PipeWatches& watches) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    boost::system::error_code ec;
    bool spliced = false;
    const std::size_t bulk = std::min(chunk, kFirstReadBytes);
    std::size_t sinceWait = bulk;  // the full read that led here counts
    for (int turn = 0;; ++turn) {
        if (turn == kSpliceMovesPerTurn) {
            turn = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (!from.is_open() || !to.is_open()) break;
        }
        const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.in.get(), nullptr, chunk, kFlags);
        if (n == 0) {
            to.shutdown(tcp::socket::shutdown_send, ec);
            co_return Burst::Ended;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (sinceWait < bulk) co_return Burst::Drained;
                sinceWait = 0;
                turn = 0;
                co_await from.async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                continue;
            }
            // Nothing is held in the pipe: the buffer takes over.
            if (!spliced && (errno == EINVAL || errno == ENOSYS)) co_return Burst::CannotSplice;
            break;
        }
        spliced = true;
        if (moved) (*moved)();
        auto held = static_cast<std::size_t>(n);
        sinceWait += held;
        while (held > 0) {
            const ssize_t m = ::splice(pipe.out.get(), nullptr, to.native_handle(), nullptr, held, kFlags);
            if (m > 0) {
                held -= static_cast<std::size_t>(m);
                count += static_cast<std::uint64_t>(m);
                if (moved) (*moved)();
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && errno == EAGAIN) {
                turn = 0;
                co_await to.async_wait(tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) continue;
            }
            CloseBoth(from, to, watches);
            co_return Burst::Ended;
        }
    }
    CloseBoth(from, to, watches);
    co_return Burst::Ended;
}

// One direction. Reads go into a small buffer and are sent on at once, which costs the
// least for requests and answers; a read that fills the buffer means bulk, which moves by
// splice (when `splice`) or through a buffer of `chunk` bytes.
inline boost::asio::awaitable<void> MoveOneWay(boost::asio::ip::tcp::socket& from,
                                               boost::asio::ip::tcp::socket& to,
                                               std::uint64_t& count, std::size_t chunk,
                                               bool splice, const BytePipeMoved* moved,
                                               PipeWatches& watches, EdgeWatch* fromWatch) {
    namespace asio = boost::asio;
    std::size_t size = std::min(chunk, kFirstReadBytes);
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::optional<SplicePipe> pipe;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (fromWatch) {
            for (;;) {
                if (!fromWatch->MayRead()) {
                    co_await fromWatch->AsyncWait(asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
                n = fromWatch->TryRead(buf.get(), size, ec);
                if (ec != asio::error::would_block) break;
            }
        } else {
            n = co_await from.async_read_some(asio::buffer(buf.get(), size),
                                              asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::eof) {
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (!ec) {
            if (moved) (*moved)();
            // Most sends go out whole at once, without a coroutine frame of their own.
            ssize_t w = ::send(to.native_handle(), buf.get(), n, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                ec = boost::system::error_code(errno, boost::system::system_category());
            else if (const auto sent = w > 0 ? static_cast<std::size_t>(w) : 0; sent < n)
                ec = co_await SendAll(to, buf.get() + sent, n - sent);
        }
        if (ec) {
            CloseBoth(from, to, watches);
            co_return;
        }
        if (moved) (*moved)();
        count += n;
        if (n < size) continue;
        if (splice && !pipe) pipe = SplicePipe::Make(chunk);
        if (splice && pipe) {
            switch (co_await SpliceBurst(from, to, *pipe, count, chunk, moved, watches)) {
                case Burst::Drained: continue;
                case Burst::Ended: co_return;
                case Burst::CannotSplice: break;
            }
        }
        splice = false;
        if (size < chunk) {
            size = chunk;
            buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        }
    }
}

// Sends and splices need the descriptors non-blocking. Asio's own asynchronous operations
// set the same mode, and its synchronous ones still block, so nothing is restored.
inline void NativeNonBlocking(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

enum class PipeWay { Splice, Copy };

inline void Watch(PipeWatches& w, boost::asio::ip::tcp::socket& a,
                  boost::asio::ip::tcp::socket& b) {
    w.a.emplace(a);
    w.b.emplace(b);
}

// A side whose watch could not enter the set reads through Asio.
inline EdgeWatch* Of(std::optional<EdgeWatch>& w) { return w && w->Active() ? &*w : nullptr; }

inline bool SigPipeIgnored() {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

inline boost::asio::awaitable<BytePipeCounts> BytePipeBy(PipeWay way, boost::asio::ip::tcp::socket& a,
                                                         boost::asio::ip::tcp::socket& b,
                                                         std::size_t chunk,
                                                         BytePipeMoved moved = {}) {
    using namespace boost::asio::experimental::awaitable_operators;
    BytePipeCounts counts;
    const bool splice = way == PipeWay::Splice;
    const BytePipeMoved* hook = moved ? &moved : nullptr;
    NativeNonBlocking(a);
    NativeNonBlocking(b);
    PipeWatches watches;
    Watch(watches, a, b);
    co_await (MoveOneWay(a, b, counts.aToB, chunk, splice, hook, watches, Of(watches.a)) &&
              MoveOneWay(b, a, counts.bToA, chunk, splice, hook, watches, Of(watches.b)));
    co_return counts;
}

}  // namespace detail

// Both sockets must belong to the executor the caller runs on, and its tasks must not run
// at once (one thread per io_context, or a strand): both directions use both sockets.
inline boost::asio::awaitable<BytePipeCounts> BytePipe(boost::asio::ip::tcp::socket& a,
                                                       boost::asio::ip::tcp::socket& b,
                                                       std::size_t chunk = 64 * 1024,
                                                       BytePipeMoved moved = {}) {
    const auto way = detail::SigPipeIgnored() ? detail::PipeWay::Splice : detail::PipeWay::Copy;
    co_return co_await detail::BytePipeBy(way, a, b, chunk, std::move(moved));
}

// As BytePipe, but the end of either direction ends both: for relays whose two ends are
// one link rather than a stream that may be half-closed. The caller closes the sockets.
inline boost::asio::awaitable<BytePipeCounts> BytePipeUntilEither(boost::asio::ip::tcp::socket& a,
                                                                  boost::asio::ip::tcp::socket& b,
                                                                  std::size_t chunk = 64 * 1024) {
    using namespace boost::asio::experimental::awaitable_operators;
    BytePipeCounts counts;
    const bool splice = detail::SigPipeIgnored();
    detail::NativeNonBlocking(a);
    detail::NativeNonBlocking(b);
    detail::PipeWatches watches;
    detail::Watch(watches, a, b);
    co_await (detail::MoveOneWay(a, b, counts.aToB, chunk, splice, nullptr, watches,
                                 detail::Of(watches.a)) ||
              detail::MoveOneWay(b, a, counts.bToA, chunk, splice, nullptr, watches,
                                 detail::Of(watches.b)));
    co_return counts;
}

}  // namespace qvhub::platform
