#include "platform/edge_watch.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

namespace qvhub::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Events taken per call, and calls per wake-up before the set waits in the reactor again
// (which reports it at once while it still holds events).
constexpr int kEventsPerCall = 128;
constexpr int kCallsPerWake = 4;
}  // namespace

asio::execution_context::id EdgeWatches::id;

EdgeWatches::EdgeWatches(asio::execution_context& context) : service(context) {}

void EdgeWatches::shutdown() {
    // Parked waits belong to coroutines that will never run again: dropped, their frames
    // with them (whose watches then leave the table, so it is not walked meanwhile).
    std::vector<Handler> dropped;
    for (auto& [key, w] : watches_)
        if (w->parked_) {
            dropped.push_back(std::move(*w->parked_));
            w->parked_.reset();
        }
    dropped.clear();
    descriptor_.reset();
    failed_ = true;
}

std::optional<std::uint64_t> EdgeWatches::Add(EdgeWatch& w, int fd,
                                              const asio::any_io_executor& ex) {
    if (failed_) return std::nullopt;
    if (!descriptor_) {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        error_code ec;
        if (set >= 0) {
            descriptor_.emplace(ex);
            descriptor_->assign(set, ec);
        }
        if (set < 0 || ec) {
            if (set >= 0 && ec) ::close(set);
            descriptor_.reset();
            failed_ = true;
            return std::nullopt;
        }
        executor_ = ex;
    }
    const std::uint64_t key = nextKey_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key;
    if (::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return std::nullopt;
    watches_.emplace(key, &w);
    Arm();
    return key;
}

void EdgeWatches::Remove(std::uint64_t key, int fdIfOpen) {
    if (fdIfOpen >= 0 && descriptor_)
        (void)::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_DEL, fdIfOpen, nullptr);
    watches_.erase(key);
    // Nothing left to wait for: the set's wait ends, so the context can run out of work.
    if (watches_.empty() && armed_ && descriptor_) {
        error_code ec;
        descriptor_->cancel(ec);
    }
}

void EdgeWatches::Park(EdgeWatch& w, Handler h) {
    if (w.parked_) {
        asio::post(executor_,
                   [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        return;
    }
    if (w.ready_ || w.ended_) {
        asio::post(executor_, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
        return;
    }
    // By key: the slot may still hold this after the watch is gone.
    if (auto slot = h.get_cancellation_slot(); slot.is_connected())
        slot.assign([this, key = w.key_](asio::cancellation_type) {
            if (const auto it = watches_.find(key); it != watches_.end())
                Complete(*it->second, asio::error::operation_aborted, true);
        });
    w.parked_.emplace(std::move(h));
}

void EdgeWatches::Complete(EdgeWatch& w, error_code ec, bool fromSlot, bool inline_) {
    if (!w.parked_) return;
    Handler h = std::move(*w.parked_);
    w.parked_.reset();
    if (auto slot = h.get_cancellation_slot(); !fromSlot && slot.is_connected()) slot.clear();
    // Only a harvest resumes the reader here (it looks watches up by key, so a reader that
    // ends others meanwhile is safe); a stop or cancellation comes from inside another
    // task and posts.
    if (inline_)
        std::move(h)(ec);
    else
        asio::post(executor_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void EdgeWatches::Arm() {
    if (armed_ || !descriptor_ || watches_.empty()) return;
    armed_ = true;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
        armed_ = false;
        if (!ec) Harvest();
        Arm();
    });
}

void EdgeWatches::Harvest() {
    epoll_event events[kEventsPerCall];
    for (int call = 0; call < kCallsPerWake; ++call) {
        const int n = ::epoll_wait(descriptor_->native_handle(), events, kEventsPerCall, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const auto it = watches_.find(events[i].data.u64);
            if (it == watches_.end()) continue;
            EdgeWatch& w = *it->second;
            w.ready_ = true;
            if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w.ended_ = true;
            Complete(w, {}, false, true);
        }
        if (n < kEventsPerCall) return;
    }
}

EdgeWatch::EdgeWatch(asio::ip::tcp::socket& s) : socket_(s) {
    if (!s.is_open()) return;
    auto& set =
        asio::use_service<EdgeWatches>(asio::query(s.get_executor(), asio::execution::context));
    if (const auto key = set.Add(*this, s.native_handle(), s.get_executor())) {
        owner_ = &set;
        key_ = *key;
    }
}

void EdgeWatch::Park(EdgeWatches::Handler h) {
    if (!owner_) {
        asio::post(socket_.get_executor(),
                   [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        return;
    }
    owner_->Park(*this, std::move(h));
}

std::size_t EdgeWatch::TryRead(void* buf, std::size_t size, error_code& ec) {
    ready_ = false;
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buf, size, 0);
        if (n > 0) {
            ready_ = static_cast<std::size_t>(n) == size;
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Nothing pending, not even an end: whatever comes next brings an edge.
            ended_ = false;
            ec = asio::error::would_block;
            return 0;
        }
        ec = error_code(errno, boost::system::system_category());
        return 0;
    }
}

void EdgeWatch::Stop() {
    if (!owner_) return;
    auto* set = std::exchange(owner_, nullptr);
    const auto key = std::exchange(key_, 0);
    set->Complete(*this, asio::error::operation_aborted);
    set->Remove(key, socket_.is_open() ? socket_.native_handle() : -1);
}

}  // namespace qvhub::platform
