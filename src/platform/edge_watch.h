#pragma once

// Readiness of TCP sockets from an edge-triggered epoll set of their io_context's own,
// asked with EPOLLRDHUP. Asio tries every read at once before it waits, so a reader that
// got less than it asked for pays for one more read that finds nothing; with an
// EdgeWatch the reader waits for the next edge instead, and an end of stream, hang-up or
// error that came with the data it just read is still seen (`Ended`), since that edge
// was reported together with the data's. The set itself waits in Asio's reactor.
//
// A watch of reads only leaves the socket in Asio's reactor as well, so Asio serves its
// writes (and every packet wakes both sets). A watch of reads and writes is for a
// descriptor taken out of Asio's reactor: the set is then its only one.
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
#include <vector>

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
    enum Way { kRead = 0, kWrite = 1 };

    void shutdown() override;
    // Enters the descriptor; the watch's key, or nothing where the set cannot take it.
    std::optional<std::uint64_t> Add(EdgeWatch& w, int fd, bool writes,
                                     const boost::asio::any_io_executor& ex);
    void Remove(std::uint64_t key, int fdIfOpen);
    EdgeWatch* Find(std::uint64_t key) const;
    void Park(EdgeWatch& w, Way way, Handler h);
    // inline_: the waiter resumes before Complete returns.
    void Complete(EdgeWatch& w, Way way, boost::system::error_code ec, bool inline_ = false);
    void Arm();
    void Harvest();

    // A watch's place in the table; a key is its index and the place's generation, so a
    // stale event or cancellation finds no watch.
    struct Place {
        EdgeWatch* watch = nullptr;
        std::uint32_t generation = 1;
    };

    bool failed_ = false;  // no set to be had: every watch stays inactive
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;  // owns the epoll set
    boost::asio::any_io_executor executor_;
    bool armed_ = false;
    std::size_t live_ = 0;
    std::vector<Place> places_;
    std::vector<std::uint32_t> free_;
};

// One descriptor's edges, for as long as the watch lives; the descriptor must stay open
// until the watch stops. Without a set (none to be had), `Active` is false and the owner
// reads and writes as it would without one.
class EdgeWatch {
  public:
    // Reads of a socket that stays in Asio's reactor.
    explicit EdgeWatch(boost::asio::ip::tcp::socket& s);
    // Reads and writes of a descriptor that is in no other set.
    EdgeWatch(int fd, const boost::asio::any_io_executor& ex);
    ~EdgeWatch() { Stop(); }
    EdgeWatch(const EdgeWatch&) = delete;
    EdgeWatch& operator=(const EdgeWatch&) = delete;

    bool Active() const { return key_ != 0; }
    // Leaves the set (while the descriptor is still open, so a reused descriptor number is
    // never touched) and ends parked waits with operation_aborted.
    void Stop();
    // Whether a read may find something without waiting for an edge first: after a read
    // that filled its buffer, an edge since the last read, or a reported end or error.
    bool MayRead() const { return ready_ || ended_; }
    // One read into buf: the bytes, or 0 with ec set (eof at the end of stream,
    // would_block when nothing is there: then wait).
    std::size_t TryRead(void* buf, std::size_t size, boost::system::error_code& ec);
    // A read made elsewhere (splice) found nothing: the next read waits for an edge.
    void FoundNothing();
    // A write found no room: the next write waits for an edge.
    void FoundFull() { writable_ = false; }
    // Until the next read edge (at once if one came since the last read, or the socket
    // ended); operation_aborted once stopped or cancelled. Signature void(error_code).
    template <class Token>
    auto AsyncWait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { Park(EdgeWatches::kRead, EdgeWatches::Handler(std::move(handler))); },
            token);
    }
    // Until room to write (at once if an edge came since the last full write); a watch
    // of writes only.
    template <class Token>
    auto AsyncWaitWrite(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { Park(EdgeWatches::kWrite, EdgeWatches::Handler(std::move(handler))); },
            token);
    }

  private:
    friend class EdgeWatches;
    void Enter(const boost::asio::any_io_executor& ex, bool writes);
    void Park(EdgeWatches::Way way, EdgeWatches::Handler h);
    int OpenFd() const;

    const int fd_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;  // a watch of reads only
    boost::asio::any_io_executor executor_;
    EdgeWatches* owner_ = nullptr;
    std::uint64_t key_ = 0;
    bool ready_ = true;     // an edge since the last read, or the last read filled its buffer
    bool ended_ = false;    // an end, hang-up or error reported: read until the socket says so
    bool writable_ = true;  // no full write since the last write edge
    std::optional<EdgeWatches::Handler> parked_[2];
};

}  // namespace qvhub::platform
