#pragma once

// A closable queue between Boost.Asio coroutines, for hand-overs between tasks (accepted
// connections, notices, work connections, outgoing messages). Users link qvhub_asio.
//
// - Capacity 0 is a hand-over: Send waits until a receiver takes the value.
// - Receivers are served first come, first served.
// - Close wakes every waiting sender and receiver; what is still queued is dropped, and a
//   later Send drops its value at once. Receive on a closed channel answers Closed.
// - Any thread may call any member; completions run on the waiter's own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qvhub::platform {

enum class ChannelError { Closed, TimedOut };

enum class TrySendResult { Sent, Full, Closed };

template <class T>
class Channel {
  public:
    using Received = std::expected<T, ChannelError>;

    explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}
    ~Channel() { Close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True when the value was taken or queued; false when the channel is (or gets) closed,
    // in which case the value is dropped.
    // Not coroutines themselves: the initiation object is built outside any co_await
    // expression (g++ 12 may destroy temporaries of such an expression twice).
    boost::asio::awaitable<bool> Send(T value) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            [s = s_, value = std::move(value)](auto handler) mutable {
                std::unique_lock lock(s->mutex);
                auto ex = ExecutorOf(handler);
                if (s->closed) {
                    lock.unlock();
                    Complete(ex, std::move(handler), false);
                    return;
                }
                if (s->Deliver(value, lock)) {
                    Complete(ex, std::move(handler), true);
                    return;
                }
                if (s->buffer.size() < s->capacity) {
                    s->buffer.push_back(std::move(value));
                    lock.unlock();
                    Complete(ex, std::move(handler), true);
                    return;
                }
                auto w = std::make_shared<SendWaiter>(std::move(value), ex, std::move(handler));
                s->senders.push_back(std::move(w));
            },
            boost::asio::use_awaitable);
    }

    // Never waits: Sent, Full (value untouched) or Closed (value untouched).
    TrySendResult TrySend(T& value) {
        std::unique_lock lock(s_->mutex);
        if (s_->closed) return TrySendResult::Closed;
        if (s_->Deliver(value, lock)) return TrySendResult::Sent;
        if (s_->buffer.size() >= s_->capacity) return TrySendResult::Full;
        s_->buffer.push_back(std::move(value));
        return TrySendResult::Sent;
    }

    boost::asio::awaitable<Received> Receive() { return ReceiveImpl(std::nullopt); }

    // As Receive, but answers TimedOut when nothing came within `limit`.
    boost::asio::awaitable<Received> ReceiveFor(std::chrono::steady_clock::duration limit) {
        return ReceiveImpl(limit);
    }

    // A queued value or a waiting sender's, without waiting.
    std::optional<T> TryReceive() {
        std::shared_ptr<SendWaiter> sender;
        std::optional<T> out;
        {
            std::lock_guard lock(s_->mutex);
            out = s_->Take(sender);
        }
        if (sender) Complete(sender->ex, std::move(sender->handler), true);
        return out;
    }

    void Close() {
        std::deque<std::shared_ptr<RecvWaiter>> receivers;
        std::deque<std::shared_ptr<SendWaiter>> senders;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->closed) return;
            s_->closed = true;
            receivers.swap(s_->receivers);
            senders.swap(s_->senders);
            dropped.swap(s_->buffer);
        }
        for (auto& r : receivers) Finish(*r, Received(std::unexpect, ChannelError::Closed));
        for (auto& w : senders) {
            w->value.reset();
            Complete(w->ex, std::move(w->handler), false);
        }
    }

    bool IsClosed() const {
        std::lock_guard lock(s_->mutex);
        return s_->closed;
    }

  private:
    using Executor = boost::asio::any_io_executor;

    struct RecvWaiter {
        template <class H>
        RecvWaiter(Executor e, H&& h) : ex(std::move(e)), handler(Erase<Received>(std::forward<H>(h))) {}
        Executor ex;
        std::move_only_function<void(Received)> handler;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };
    struct SendWaiter {
        template <class H>
        SendWaiter(T v, Executor e, H&& h)
            : value(std::move(v)), ex(std::move(e)), handler(Erase<bool>(std::forward<H>(h))) {}
        std::optional<T> value;
        Executor ex;
        std::move_only_function<void(bool)> handler;
    };

    struct State {
        explicit State(std::size_t c) : capacity(c) {}

        // Hands the value to the oldest waiting receiver; false when none waits.
        // Unlocks the lock when it delivers.
        bool Deliver(T& value, std::unique_lock<std::mutex>& lock) {
            if (receivers.empty()) return false;
            auto r = std::move(receivers.front());
            receivers.pop_front();
            lock.unlock();
            Finish(*r, Received(std::move(value)));
            return true;
        }

        // Takes the next value: the queue's front, refilled from a waiting sender, or
        // a waiting sender's own value when nothing is queued. The sender whose value
        // was taken is completed by the caller once the lock is released.
        std::optional<T> Take(std::shared_ptr<SendWaiter>& sender) {
            std::optional<T> out;
            if (!buffer.empty()) {
                out.emplace(std::move(buffer.front()));
                buffer.pop_front();
                if (!senders.empty()) {
                    sender = std::move(senders.front());
                    senders.pop_front();
                    buffer.push_back(std::move(*sender->value));
                }
            } else if (!senders.empty()) {
                sender = std::move(senders.front());
                senders.pop_front();
                out.emplace(std::move(*sender->value));
            }
            return out;
        }

        std::mutex mutex;  // channelMutex: guards everything below
        std::size_t capacity;
        bool closed = false;
        std::deque<T> buffer;
        std::deque<std::shared_ptr<RecvWaiter>> receivers;
        std::deque<std::shared_ptr<SendWaiter>> senders;
    };

    template <class V, class H>
    static std::move_only_function<void(V)> Erase(H&& h) {
        return [h = std::forward<H>(h)](V v) mutable { std::move(h)(std::move(v)); };
    }

    // The handler travels behind a pointer, so the posted function stays copyable.
    template <class H, class V>
    static void Complete(const Executor& ex, H&& handler, V&& value) {
        auto h = std::make_shared<std::decay_t<H>>(std::forward<H>(handler));
        boost::asio::post(ex, [h, v = std::forward<V>(value)]() mutable {
            std::move(*h)(std::move(v));
        });
    }

    template <class H>
    static Executor ExecutorOf(const H& handler) {
        return boost::asio::get_associated_executor(handler);
    }

    static void Finish(RecvWaiter& r, Received value) {
        if (r.timer) {
            auto t = r.timer;
            boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        }
        Complete(r.ex, std::move(r.handler), std::move(value));
    }

    boost::asio::awaitable<Received> ReceiveImpl(
        std::optional<std::chrono::steady_clock::duration> limit) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Received)>(
            [s = s_, limit](auto handler) {
                auto ex = ExecutorOf(handler);
                std::unique_lock lock(s->mutex);
                std::shared_ptr<SendWaiter> sender;
                if (auto v = s->Take(sender)) {
                    lock.unlock();
                    if (sender) Complete(sender->ex, std::move(sender->handler), true);
                    Complete(ex, std::move(handler), Received(std::move(*v)));
                    return;
                }
                if (s->closed) {
                    lock.unlock();
                    Complete(ex, std::move(handler), Received(std::unexpect, ChannelError::Closed));
                    return;
                }
                auto w = std::make_shared<RecvWaiter>(ex, std::move(handler));
                if (limit) {
                    w->timer = std::make_shared<boost::asio::steady_timer>(ex, *limit);
                    std::weak_ptr<RecvWaiter> weak = w;
                    w->timer->async_wait([s, weak](boost::system::error_code) {
                        auto waiter = weak.lock();
                        if (!waiter) return;
                        std::unique_lock timerLock(s->mutex);
                        for (auto it = s->receivers.begin(); it != s->receivers.end(); ++it) {
                            if (*it != waiter) continue;
                            s->receivers.erase(it);
                            timerLock.unlock();
                            Complete(waiter->ex, std::move(waiter->handler),
                                     Received(std::unexpect, ChannelError::TimedOut));
                            return;
                        }
                    });
                }
                s->receivers.push_back(std::move(w));
            },
            boost::asio::use_awaitable);
    }

    std::shared_ptr<State> s_;
};

}  // namespace qvhub::platform
