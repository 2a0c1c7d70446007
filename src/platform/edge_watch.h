#pragma once

// Read readiness of TCP sockets from an edge-triggered epoll set of their io_context's own,
// asked with EPOLLRDHUP. Asio tries every read at once before it waits, so a reader that
// got less than it asked for pays for one more read that finds nothing; with an
// EdgeWatch the reader waits for the next edge instead, and an end of stream, hang-up or
// error that came with the data it just read is still seen (`Ended`), since that edge
// was reported together with the data's. The set itself waits in Asio's reactor.
//
// One io_context thread only: a watch, its socket and its waits stay on that thread.
// Users link qvhub_dial.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qvhub::platform {

class EdgeWatch;

// The epoll set of one execution context, made at its first watch.
class EdgeWatches final : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;
    explicit EdgeWatches(boost::asio::execution_context& context);

  private:
    friend class EdgeWatch;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    void shutdown() override;
    // Enters the socket; the watch's key, or nothing where the set cannot take it.
    std::optional<std::uint64_t> Add(EdgeWatch& w, int fd, const boost::asio::any_io_executor& ex);
    void Remove(std::uint64_t key, int fdIfOpen);
    void Park(EdgeWatch& w, Handler h);
    // fromSlot: called by the wait's cancellation slot, which is left as it is; inline_:
    // the reader resumes before Complete returns.
    void Complete(EdgeWatch& w, boost::system::error_code ec, bool fromSlot = false,
                  bool inline_ = false);
    void Arm();
    void Harvest();

    bool failed_ = false;  // no set to be had: every watch stays inactive
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;  // owns the epoll set
    boost::asio::any_io_executor executor_;
    bool armed_ = false;
    std::uint64_t nextKey_ = 1;
    // Keys, not pointers, go into the kernel's set: a stale event finds no watch.
    std::unordered_map<std::uint64_t, EdgeWatch*> watches_;
};

// One socket's read edges, for as long as the watch lives; the socket must outlive it.
// Without a set (none to be had), `Active` is false and the reader reads as before.
class EdgeWatch {
  public:
    explicit EdgeWatch(boost::asio::ip::tcp::socket& s);
    ~EdgeWatch() { Stop(); }
    EdgeWatch(const EdgeWatch&) = delete;
    EdgeWatch& operator=(const EdgeWatch&) = delete;

    bool Active() const { return key_ != 0; }
    // Leaves the set (while the socket is still open, so a reused descriptor number is
    // never touched) and ends a parked wait with operation_aborted.
    void Stop();
    // Whether a read may find something without waiting for an edge first: after a read
    // that filled its buffer, an edge since the last read, or a reported end or error.
    bool MayRead() const { return ready_ || ended_; }
    // One read into buf: the bytes, or 0 with ec set (eof at the end of stream,
    // would_block when nothing is there: then wait).
    std::size_t TryRead(void* buf, std::size_t size, boost::system::error_code& ec);
    // Until the next edge (at once if one came since the last read, or the socket ended);
    // operation_aborted once stopped or cancelled. Signature void(error_code).
    template <class Token>
    auto AsyncWait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { Park(EdgeWatches::Handler(std::move(handler))); }, token);
    }

  private:
    friend class EdgeWatches;
    void Park(EdgeWatches::Handler h);

    boost::asio::ip::tcp::socket& socket_;
    EdgeWatches* owner_ = nullptr;
    std::uint64_t key_ = 0;
    bool ready_ = true;   // an edge since the last read, or the last read filled its buffer
    bool ended_ = false;  // an end, hang-up or error reported: read until the socket says so
    std::optional<EdgeWatches::Handler> parked_;
};

}  // namespace qvhub::platform
