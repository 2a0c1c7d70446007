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

// One side of a pipe. Either an Asio socket whose reads an EdgeWatch drives (its writes,
// and its reads where no watch is to be had, stay Asio's), or a descriptor taken out of
// the socket and Asio's reactor, whose reads and writes the watch alone drives, so each
// packet wakes one set, not two. A taken descriptor is the pipe's: closed when it ends.
class End {
  public:
    End(boost::asio::ip::tcp::socket& s, bool take) : socket_(s) {
        if (!s.is_open()) return;
        if (take) {
            // Into the pipe's set first; only then out of Asio's reactor.
            watch_.emplace(s.native_handle(), s.get_executor());
            boost::system::error_code ec;
            if (watch_->Active()) {
                const int fd = s.release(ec);
                if (!ec) {
                    taken_ = UniqueFd(fd);
                    return;
                }
            }
            watch_.reset();
        }
        watch_.emplace(s);
    }
    ~End() {
        if (taken_.ok())
            Close();
        else if (watch_)
            watch_->Stop();
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    int Fd() const { return taken_.ok() ? taken_.get() : socket_.native_handle(); }
    bool Open() const { return taken_.ok() || socket_.is_open(); }
    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    // The watch that drives reads, if any.
    EdgeWatch* Reads() { return watch_ && watch_->Active() ? &*watch_ : nullptr; }

    void ShutdownSend() {
        if (Open()) (void)::shutdown(Fd(), SHUT_WR);
    }
    // The watch leaves first, while the descriptor is still open, and a wait parked on it
    // wakes (Asio's own waits end with the close).
    void Close() {
        if (watch_) watch_->Stop();
        if (taken_.ok()) {
            taken_.Close();
        } else {
            boost::system::error_code ec;
            socket_.close(ec);
        }
    }
    // After a write found no room: until there is some.
    boost::asio::awaitable<boost::system::error_code> WaitWrite() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        if (taken_.ok()) {
            watch_->FoundFull();
            co_await watch_->AsyncWaitWrite(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                                        asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return ec;
    }
    // After a read made elsewhere (splice) found nothing: until there is something.
    boost::asio::awaitable<boost::system::error_code> WaitRead() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        if (taken_.ok()) {
            watch_->FoundNothing();
            co_await watch_->AsyncWait(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return ec;
    }

  private:
    boost::asio::ip::tcp::socket& socket_;
    std::optional<EdgeWatch> watch_;
    UniqueFd taken_;
};

// An error closes both sides, which ends the other direction too.
inline void CloseBoth(End& x, End& y) {
    x.Close();
    y.Close();
}

// Moves without a wait before other tasks of the thread get their turn.
inline constexpr int kSpliceMovesPerTurn = 16;
inline constexpr std::size_t kDefaultPipeBytes = 64 * 1024;
inline constexpr std::size_t kMaxPipeBytes = 1024 * 1024;
// A direction starts with reads into a buffer this large; a read that fills it marks bulk.
inline constexpr std::size_t kFirstReadBytes = 16 * 1024;

// Sends all of data on a non-blocking socket, waiting for room only when it is full.
inline boost::asio::awaitable<boost::system::error_code> SendAll(End& to, const std::uint8_t* data,
                                                                 std::size_t n) {
    boost::system::error_code ec;
    while (n > 0) {
        const ssize_t w = ::send(to.Fd(), data, n, MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            ec = co_await to.WaitWrite();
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
inline boost::asio::awaitable<Burst> SpliceBurst(End& from, End& to, SplicePipe& pipe,
                                                 std::uint64_t& count, std::size_t chunk,
                                                 const BytePipeMoved* moved) {
    namespace asio = boost::asio;
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    boost::system::error_code ec;
    bool spliced = false;
    const std::size_t bulk = std::min(chunk, kFirstReadBytes);
    std::size_t sinceWait = bulk;  // the full read that led here counts
    for (int turn = 0;; ++turn) {
        if (turn == kSpliceMovesPerTurn) {
            turn = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (!from.Open() || !to.Open()) break;
        }
        const ssize_t n = ::splice(from.Fd(), nullptr, pipe.in.get(), nullptr, chunk, kFlags);
        if (n == 0) {
            to.ShutdownSend();
            co_return Burst::Ended;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (sinceWait < bulk) {
                    if (auto* w = from.Reads()) w->FoundNothing();
                    co_return Burst::Drained;
                }
                sinceWait = 0;
                turn = 0;
                ec = co_await from.WaitRead();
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
            const ssize_t m = ::splice(pipe.out.get(), nullptr, to.Fd(), nullptr, held, kFlags);
            if (m > 0) {
                held -= static_cast<std::size_t>(m);
                count += static_cast<std::uint64_t>(m);
                if (moved) (*moved)();
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && errno == EAGAIN) {
                turn = 0;
                ec = co_await to.WaitWrite();
                if (!ec) continue;
            }
            CloseBoth(from, to);
            co_return Burst::Ended;
        }
    }
    CloseBoth(from, to);
    co_return Burst::Ended;
}

// One direction. Reads go into a small buffer and are sent on at once, which costs the
// least for requests and answers; a read that fills the buffer means bulk, which moves by
// splice (when `splice`) or through a buffer of `chunk` bytes.
inline boost::asio::awaitable<void> MoveOneWay(End& from, End& to, std::uint64_t& count,
                                               std::size_t chunk, bool splice,
                                               const BytePipeMoved* moved) {
    namespace asio = boost::asio;
    std::size_t size = std::min(chunk, kFirstReadBytes);
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::optional<SplicePipe> pipe;
    EdgeWatch* const fromWatch = from.Reads();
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
            n = co_await from.Socket().async_read_some(asio::buffer(buf.get(), size),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::eof) {
            to.ShutdownSend();
            co_return;
        }
        if (!ec) {
            if (moved) (*moved)();
            // Most sends go out whole at once, without a coroutine frame of their own.
            ssize_t w = ::send(to.Fd(), buf.get(), n, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                ec = boost::system::error_code(errno, boost::system::system_category());
            else if (const auto sent = w > 0 ? static_cast<std::size_t>(w) : 0; sent < n)
                ec = co_await SendAll(to, buf.get() + sent, n - sent);
        }
        if (ec) {
            CloseBoth(from, to);
            co_return;
        }
        if (moved) (*moved)();
        count += n;
        if (n < size) continue;
        if (splice && !pipe) pipe = SplicePipe::Make(chunk);
        if (splice && pipe) {
            switch (co_await SpliceBurst(from, to, *pipe, count, chunk, moved)) {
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

inline bool SigPipeIgnored() {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// take: the pipe takes both descriptors (see End) and closes them when it answers.
inline boost::asio::awaitable<BytePipeCounts> BytePipeBy(PipeWay way, boost::asio::ip::tcp::socket& a,
                                                         boost::asio::ip::tcp::socket& b,
                                                         std::size_t chunk,
                                                         BytePipeMoved moved = {},
                                                         bool take = false) {
    using namespace boost::asio::experimental::awaitable_operators;
    BytePipeCounts counts;
    const bool splice = way == PipeWay::Splice;
    const BytePipeMoved* hook = moved ? &moved : nullptr;
    NativeNonBlocking(a);
    NativeNonBlocking(b);
    End ea(a, take), eb(b, take);
    co_await (MoveOneWay(ea, eb, counts.aToB, chunk, splice, hook) &&
              MoveOneWay(eb, ea, counts.bToA, chunk, splice, hook));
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

// As BytePipe, for a caller that hands both sockets over: their descriptors leave Asio's
// reactor for the pipe's own set, and both are closed when it answers. Closing the sockets
// from elsewhere cannot end it then; cancelling it can.
inline boost::asio::awaitable<BytePipeCounts> BytePipeOwning(boost::asio::ip::tcp::socket a,
                                                             boost::asio::ip::tcp::socket b,
                                                             std::size_t chunk = 64 * 1024) {
    const auto way = detail::SigPipeIgnored() ? detail::PipeWay::Splice : detail::PipeWay::Copy;
    co_return co_await detail::BytePipeBy(way, a, b, chunk, {}, true);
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
    detail::End ea(a, false), eb(b, false);
    co_await (detail::MoveOneWay(ea, eb, counts.aToB, chunk, splice, nullptr) ||
              detail::MoveOneWay(eb, ea, counts.bToA, chunk, splice, nullptr));
    co_return counts;
}

}  // namespace qvhub::platform
