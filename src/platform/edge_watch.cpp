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
    for (auto& place : places_)
        if (place.watch)
            for (auto& parked : place.watch->parked_)
                if (parked) {
                    dropped.push_back(std::move(*parked));
                    parked.reset();
                }
    dropped.clear();
    descriptor_.reset();
    failed_ = true;
}

std::optional<std::uint64_t> EdgeWatches::Add(EdgeWatch& w, int fd, bool writes,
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
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(places_.size());
        places_.emplace_back();
    }
    auto& place = places_[index];
    const std::uint64_t key = (std::uint64_t{place.generation} << 32) | index;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
    ev.data.u64 = key;
    if (::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        free_.push_back(index);
        return std::nullopt;
    }
    place.watch = &w;
    ++live_;
    Arm();
    return key;
}

EdgeWatch* EdgeWatches::Find(std::uint64_t key) const {
    const auto index = static_cast<std::uint32_t>(key);
    if (index >= places_.size()) return nullptr;
    const auto& place = places_[index];
    return place.generation == static_cast<std::uint32_t>(key >> 32) ? place.watch : nullptr;
}

void EdgeWatches::Remove(std::uint64_t key, int fdIfOpen) {
    if (fdIfOpen >= 0 && descriptor_)
        (void)::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_DEL, fdIfOpen, nullptr);
    const auto index = static_cast<std::uint32_t>(key);
    if (Find(key)) {
        auto& place = places_[index];
        place.watch = nullptr;
        // Generation 0 never names a watch, so keys stay non-zero.
        if (++place.generation == 0) place.generation = 1;
        free_.push_back(index);
        --live_;
    }
    // Nothing left to wait for: the set's wait ends, so the context can run out of work.
    if (live_ == 0 && armed_ && descriptor_) {
        error_code ec;
        descriptor_->cancel(ec);
    }
}

void EdgeWatches::Park(EdgeWatch& w, Way way, Handler h) {
    auto& parked = w.parked_[way];
    if (parked) {
        asio::post(executor_,
                   [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        return;
    }
    if (way == kRead ? w.ready_ || w.ended_ : w.writable_) {
        asio::post(executor_, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
        return;
    }
    // By key: the slot may still hold this after the watch is gone.
    if (auto slot = h.get_cancellation_slot(); slot.is_connected())
        slot.assign([this, key = w.key_, way](asio::cancellation_type) {
            if (auto* watch = Find(key)) Complete(*watch, way, asio::error::operation_aborted);
        });
    parked.emplace(std::move(h));
}

void EdgeWatches::Complete(EdgeWatch& w, Way way, error_code ec, bool inline_) {
    auto& parked = w.parked_[way];
    if (!parked) return;
    Handler h = std::move(*parked);
    parked.reset();
    // The slot is left as it is: a coroutine's handler clears it when it resumes, and a
    // cancellation that comes first finds nothing parked under the key.
    // Only a harvest resumes the waiter here (it looks watches up by key, so a waiter that
    // ends others meanwhile is safe); a stop or cancellation comes from inside another
    // task and posts.
    if (inline_)
        std::move(h)(ec);
    else
        asio::post(executor_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void EdgeWatches::Arm() {
    if (armed_ || !descriptor_ || live_ == 0) return;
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
            const auto key = events[i].data.u64;
            const auto bits = events[i].events;
            auto* w = Find(key);
            if (!w) continue;
            const bool failed = bits & (EPOLLHUP | EPOLLERR);
            if (bits & (EPOLLIN | EPOLLRDHUP) || failed) {
                w->ready_ = true;
                if (bits & EPOLLRDHUP || failed) w->ended_ = true;
                Complete(*w, kRead, {}, true);
                // The reader may have ended the pipe, and the watch with it.
                w = Find(key);
                if (!w) continue;
            }
            if (bits & EPOLLOUT || failed) {
                w->writable_ = true;
                Complete(*w, kWrite, {}, true);
            }
        }
        if (n < kEventsPerCall) return;
    }
}

EdgeWatch::EdgeWatch(asio::ip::tcp::socket& s) : fd_(s.is_open() ? s.native_handle() : -1), socket_(&s) {
    if (s.is_open()) Enter(s.get_executor(), false);
}

EdgeWatch::EdgeWatch(int fd, const asio::any_io_executor& ex) : fd_(fd) {
    if (fd >= 0) Enter(ex, true);
}

void EdgeWatch::Enter(const asio::any_io_executor& ex, bool writes) {
    executor_ = ex;
    auto& set = asio::use_service<EdgeWatches>(asio::query(ex, asio::execution::context));
    if (const auto key = set.Add(*this, fd_, writes, ex)) {
        owner_ = &set;
        key_ = *key;
    }
}

int EdgeWatch::OpenFd() const {
    if (socket_) return socket_->is_open() ? socket_->native_handle() : -1;
    return fd_;
}

void EdgeWatch::Park(EdgeWatches::Way way, EdgeWatches::Handler h) {
    if (!owner_) {
        asio::post(executor_,
                   [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        return;
    }
    owner_->Park(*this, way, std::move(h));
}

std::size_t EdgeWatch::TryRead(void* buf, std::size_t size, error_code& ec) {
    ready_ = false;
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, size, 0);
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
            FoundNothing();
            ec = asio::error::would_block;
            return 0;
        }
        ec = error_code(errno, boost::system::system_category());
        return 0;
    }
}

void EdgeWatch::FoundNothing() {
    // Nothing pending, not even an end: whatever comes next brings an edge.
    ready_ = false;
    ended_ = false;
}

void EdgeWatch::Stop() {
    if (!owner_) return;
    auto* set = std::exchange(owner_, nullptr);
    const auto key = std::exchange(key_, 0);
    set->Complete(*this, EdgeWatches::kRead, asio::error::operation_aborted);
    set->Complete(*this, EdgeWatches::kWrite, asio::error::operation_aborted);
    set->Remove(key, OpenFd());
}

}  // namespace qvhub::platform
