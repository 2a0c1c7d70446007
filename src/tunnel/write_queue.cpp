#include "tunnel/write_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace qvhub::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// One gather write takes at most this much, so a long queue does not make a huge one.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::size_t kGatherFrames = 512;
}  // namespace

FrameQueue::FrameQueue(asio::any_io_executor ex, std::size_t dataLimit, std::size_t controlLimit)
    : ex_(ex),
      dataLimit_(dataLimit),
      controlLimit_(controlLimit),
      wake_(ex, asio::steady_timer::time_point::max()) {}

void FrameQueue::WakeWriterLocked() {
    if (!writerAsleep_) return;  // it looks at the queue again before it sleeps
    writerAsleep_ = false;
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
}

asio::awaitable<void> FrameQueue::WaitForRoom() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [self = shared_from_this()](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [ex, h] { asio::post(ex, [h] { std::move(*h)(); }); };
            {
                std::lock_guard lock(self->frameQueueMutex_);
                if (!self->closed_ && self->bytes_ >= self->dataLimit_) {
                    self->roomWaiters_.push_back(std::move(resume));
                    return;
                }
            }
            resume();
        },
        asio::use_awaitable);
}

bool FrameQueue::PushNow(Frame frame) {
    {
        std::lock_guard lock(frameQueueMutex_);
        if (closed_) return false;
        if (controlQueued_ < controlLimit_) {
            bytes_ += frame.size();
            ++controlQueued_;
            frames_.push_back(std::move(frame));
            isControl_.push_back(true);
            WakeWriterLocked();
            return true;
        }
    }
    Close();  // the peer has not read for long: the owner cuts it off
    return false;
}

asio::awaitable<bool> FrameQueue::Push(Frame frame) {
    for (;;) {
        {
            std::lock_guard lock(frameQueueMutex_);
            if (closed_) co_return false;
            if (bytes_ < dataLimit_) {
                bytes_ += frame.size();
                frames_.push_back(std::move(frame));
                isControl_.push_back(false);
                WakeWriterLocked();
                break;
            }
        }
        co_await WaitForRoom();
    }
    co_return true;
}

bool QueueBudget::Take(std::size_t n) {
    auto now = used_.load();
    do {
        if (now + n > cap_) return false;
    } while (!used_.compare_exchange_weak(now, now + n));
    return true;
}

const std::shared_ptr<QueueBudget>& PeerQueueBudget() {
    static const auto budget = std::make_shared<QueueBudget>(64 * 1024 * 1024);
    return budget;
}

bool FrameQueue::TryPush(Frame frame) {
    std::lock_guard lock(frameQueueMutex_);
    if (closed_) return false;
    if (bytes_ > 0 && bytes_ + frame.size() > dataLimit_) return false;
    if (budget_) {
        if (!budget_->Take(frame.size())) return false;
        charged_ += frame.size();
    }
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    isControl_.push_back(false);
    WakeWriterLocked();
    return true;
}

void FrameQueue::Finish() {
    std::lock_guard lock(frameQueueMutex_);
    if (closed_ || finishing_) return;
    finishing_ = true;
    writerAsleep_ = true;  // wake it even when it is writing: it looks again before sleeping
    WakeWriterLocked();
}

asio::awaitable<void> FrameQueue::Run(asio::ip::tcp::socket& socket) {
    std::vector<Frame> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        batch.clear();
        std::size_t taken = 0, control = 0;
        {
            std::lock_guard lock(frameQueueMutex_);
            if (closed_) break;
            while (!frames_.empty() && taken < kGatherBytes && batch.size() < kGatherFrames) {
                taken += frames_.front().size();
                control += isControl_.front() ? 1 : 0;
                batch.push_back(std::move(frames_.front()));
                frames_.pop_front();
                isControl_.pop_front();
            }
            writerAsleep_ = batch.empty();
            if (batch.empty() && finishing_) {
                boost::system::error_code ignored;
                socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                break;
            }
        }
        if (batch.empty()) {
            boost::system::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        buffers.clear();
        for (const auto& f : batch) buffers.push_back(asio::buffer(f));
        boost::system::error_code ec;
        if (stallLimit_.count() > 0) {
            asio::steady_timer limit(ex_, stallLimit_);
            constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
            auto r = co_await (asio::async_write(socket, buffers, tuple) || limit.async_wait(tuple));
            ec = r.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(r));
        } else {
            co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        }
        std::vector<std::function<void()>> room;
        {
            std::lock_guard lock(frameQueueMutex_);
            if (!closed_) {  // a close has already zeroed the counts and woken everyone
                const std::size_t back = std::min(charged_, taken);
                if (budget_ && back) budget_->Give(back);
                charged_ -= back;
                bytes_ -= taken;
                controlQueued_ -= control;
                if (bytes_ < dataLimit_) room.swap(roomWaiters_);
            }
        }
        for (auto& resume : room) resume();
        if (ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            break;
        }
    }
    Close();
}

void FrameQueue::Close() {
    std::vector<std::function<void()>> room;
    {
        std::lock_guard lock(frameQueueMutex_);
        if (closed_) return;  // everyone was woken then
        closed_ = true;
        if (budget_ && charged_) budget_->Give(charged_);
        charged_ = 0;
        frames_.clear();
        isControl_.clear();
        bytes_ = 0;
        controlQueued_ = 0;
        room.swap(roomWaiters_);
    }
    for (auto& resume : room) resume();
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
}

bool FrameQueue::Closed() const {
    std::lock_guard lock(frameQueueMutex_);
    return closed_;
}

std::size_t FrameQueue::QueuedBytes() const {
    std::lock_guard lock(frameQueueMutex_);
    return bytes_;
}

bool FrameQueue::HasRoomFor(std::size_t n) const {
    std::lock_guard lock(frameQueueMutex_);
    return closed_ || bytes_ == 0 || bytes_ + n <= dataLimit_;
}

bool WriteOrQueue(asio::ip::tcp::socket& s, FrameQueue& q,
                  std::span<const std::span<const std::uint8_t>> data, std::size_t size) {
    std::size_t written = 0;
    if (q.QueuedBytes() == 0) {
        if (q.Closed()) return false;
        constexpr std::size_t kMaxBuffers = 64;
        std::array<asio::const_buffer, kMaxBuffers> buffers;
        std::size_t count = 0;
        for (auto d : data.first(std::min(data.size(), buffers.size())))
            buffers[count++] = asio::buffer(d.data(), d.size());
        boost::system::error_code ec;
        written = s.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            written = 0;
        } else if (ec) {
            q.Close();
            return false;
        }
        if (written == size) return true;
    }
    std::vector<std::uint8_t> rest;
    rest.reserve(size - written);
    for (auto d : data) {
        const std::size_t skip = std::min(written, d.size());
        written -= skip;
        rest.insert(rest.end(), d.begin() + static_cast<std::ptrdiff_t>(skip), d.end());
    }
    if (q.TryPush(std::move(rest))) return true;
    q.Close();
    return false;
}

asio::awaitable<bool> AwaitRoom(std::function<bool()> ready, std::chrono::milliseconds grace) {
    if (ready()) co_return true;
    // Polled: the queues are drained on other threads and have no waiter to wake a reader
    // that also gives up at a deadline. Only a queue past its bound gets here.
    constexpr auto kStep = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(
            kStep, deadline - std::chrono::steady_clock::now()));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ready()) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> AwaitRoom(const FrameQueue& q, std::size_t n, std::chrono::milliseconds grace) {
    return AwaitRoom([&q, n] { return q.HasRoomFor(n); }, grace);
}

}  // namespace qvhub::tunnel
