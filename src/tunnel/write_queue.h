#pragma once

// The one write path of a tunnel connection. Frames go in whole and leave in order, the
// queued ones joined into one gather write. Data frames wait for room (Push), so a peer
// that stops reading costs at most `dataLimit` bytes and stalls only its own producers;
// control frames (policy, status, close) never wait (PushNow) and may come from any
// thread, but a peer that lets more than `controlLimit` of them pile up is cut off.
//
// Run runs on the queue's executor, which must not run two handlers at once. Producers may
// push from other threads (a tunnel connection writes on the link thread while visitors' or
// targets' tasks push from the network thread); a waiting Push resumes on its own executor,
// and the queue holds no I/O object of theirs.
//
// A visitor's or target's own queue is filled without waiting (TryPush, WriteOrQueue): a
// peer that lets it overflow, or whose one write stays blocked past the stall limit, is
// dropped, so the one reader that feeds many such queues never waits long on any of them:
// past the bound it waits a short grace for the queue to drain (AwaitRoom) first, so a peer
// that keeps reading is not cut for a burst on a busy machine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qvhub::tunnel {

// Bytes waiting in every visitor's and target's own queue of the process: beyond its cap a
// TryPush is refused (and its peer dropped), so many slow peers cannot add up.
class QueueBudget {
  public:
    explicit QueueBudget(std::size_t cap) : cap_(cap) {}
    bool Take(std::size_t n);
    void Give(std::size_t n) { used_ -= n; }
    std::size_t Used() const { return used_; }

  private:
    const std::size_t cap_;
    std::atomic<std::size_t> used_{0};
};
// The process's budget for those queues (64 MiB).
const std::shared_ptr<QueueBudget>& PeerQueueBudget();

class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
  public:
    using Frame = std::vector<std::uint8_t>;

    FrameQueue(boost::asio::any_io_executor ex, std::size_t dataLimit = 256 * 1024,
               std::size_t controlLimit = 4096);

    // Never waits. False when the queue is closed (or closes now: control cap reached).
    bool PushNow(Frame frame);
    // Waits while the queue holds `dataLimit` bytes or more. False once closed.
    boost::asio::awaitable<bool> Push(Frame frame);
    // Never waits: false when closed or when `frame` would take the queue past `dataLimit`
    // (an empty queue takes any frame); the caller drops its peer then.
    bool TryPush(Frame frame);
    // Once what is queued has been written, the writer shuts the socket's sending side and
    // ends (the peer sees the end of the stream after every byte).
    void Finish();
    // From now on one write that does not finish within `limit` closes the queue and the
    // socket. Before Run.
    void SetStallLimit(std::chrono::milliseconds limit) { stallLimit_ = limit; }
    // TryPush takes its bytes from `budget` too. Before the first push.
    void SetBudget(std::shared_ptr<QueueBudget> budget) { budget_ = std::move(budget); }
    // Writes until Close or a write error (which closes the queue and the socket).
    boost::asio::awaitable<void> Run(boost::asio::ip::tcp::socket& socket);
    // Wakes the writer and every waiting producer; queued frames are dropped.
    void Close();
    bool Closed() const;
    std::size_t QueuedBytes() const;
    // TryPush would take `n` bytes now as far as `dataLimit` goes (or the queue is closed).
    bool HasRoomFor(std::size_t n) const;

  private:
    // With the mutex held. The writer set its flag under the mutex and waits in the same
    // handler, so the posted wake-up finds it waiting.
    void WakeWriterLocked();
    // Resumes once there is room or the queue closed.
    boost::asio::awaitable<void> WaitForRoom();

    boost::asio::any_io_executor ex_;
    const std::size_t dataLimit_;
    const std::size_t controlLimit_;
    boost::asio::steady_timer wake_;  // the writer sleeps on it
    mutable std::mutex frameQueueMutex_;  // guards the fields below
    bool writerAsleep_ = false;
    std::vector<std::function<void()>> roomWaiters_;  // each posts its producer's resumption
    std::deque<Frame> frames_;
    std::size_t bytes_ = 0;
    std::size_t controlQueued_ = 0;
    std::deque<bool> isControl_;
    bool closed_ = false;
    bool finishing_ = false;
    std::shared_ptr<QueueBudget> budget_;
    std::size_t charged_ = 0;  // bytes of TryPush taken from budget_ and not yet written
    std::chrono::milliseconds stallLimit_{0};
};

// Data towards one peer's socket (non-blocking) that must not wait: straight to the socket
// while nothing is queued for it, so the bytes leave the caller's buffer without a copy;
// what the socket does not take at once is copied into `q` with TryPush. False when the
// queue is closed or overflows, or the write fails: the queue is closed then and the caller
// drops the peer.
bool WriteOrQueue(boost::asio::ip::tcp::socket& s, FrameQueue& q,
                  std::span<const std::span<const std::uint8_t>> data, std::size_t size);

// A peer's queue past its bound: the reader that feeds it stops for at most `grace`, as a
// blocking write would, until `ready` holds (it is asked at once and then every millisecond).
// False when the grace ran out first: the peer does not drain and is dropped.
boost::asio::awaitable<bool> AwaitRoom(std::function<bool()> ready, std::chrono::milliseconds grace);
// The same for `n` more bytes in `q`.
boost::asio::awaitable<bool> AwaitRoom(const FrameQueue& q, std::size_t n, std::chrono::milliseconds grace);

}  // namespace qvhub::tunnel
