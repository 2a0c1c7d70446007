#include "tunnel/write_queue.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qvhub::tunnel {

namespace asio = boost::asio;

namespace {
// One gather write takes at most this much, so a long queue does not make a huge one.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::size_t kGatherFrames = 512;
}  // namespace

FrameQueue::FrameQueue(asio::any_io_executor ex, std::size_t dataLimit, std::size_t controlLimit)
    : ex_(ex),
      dataLimit_(dataLimit),
      controlLimit_(controlLimit),
      wake_(ex, asio::steady_timer::time_point::max()),
      room_(ex, asio::steady_timer::time_point::max()) {}

void FrameQueue::WakeWriter() {
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
}

bool FrameQueue::PushNow(Frame frame) {
    bool overflow = false;
    {
        std::lock_guard lock(frameQueueMutex_);
        if (closed_) return false;
        if (controlQueued_ >= controlLimit_) {
            overflow = true;
        } else {
            bytes_ += frame.size();
            ++controlQueued_;
            frames_.push_back(std::move(frame));
            isControl_.push_back(true);
        }
    }
    if (overflow) {  // the peer has not read for long: the owner cuts it off
        Close();
        return false;
    }
    WakeWriter();
    return true;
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
                break;
            }
        }
        boost::system::error_code ec;
        co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    wake_.cancel();
    co_return true;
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
        }
        if (batch.empty()) {
            boost::system::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        buffers.clear();
        for (const auto& f : batch) buffers.push_back(asio::buffer(f));
        boost::system::error_code ec;
        co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(frameQueueMutex_);
            if (!closed_) {  // a close has already zeroed the counts
                bytes_ -= taken;
                controlQueued_ -= control;
            }
        }
        room_.cancel();
        if (ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            break;
        }
    }
    Close();
    room_.cancel();
}

void FrameQueue::Close() {
    {
        std::lock_guard lock(frameQueueMutex_);
        closed_ = true;
        frames_.clear();
        isControl_.clear();
        bytes_ = 0;
        controlQueued_ = 0;
    }
    asio::post(ex_, [self = shared_from_this()] {
        self->wake_.cancel();
        self->room_.cancel();
    });
}

bool FrameQueue::Closed() const {
    std::lock_guard lock(frameQueueMutex_);
    return closed_;
}

std::size_t FrameQueue::QueuedBytes() const {
    std::lock_guard lock(frameQueueMutex_);
    return bytes_;
}

}  // namespace qvhub::tunnel
