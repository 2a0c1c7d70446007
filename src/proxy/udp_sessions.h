#pragma once

// The UDP sessions of one forwarding entry: one per client address, each owning a socket
// connected to the target. No sockets here: `Conn` is whatever the caller keeps per
// session, and the caller closes the sessions this table hands back as removed.
//
// The table is capped: a new session beyond the cap pushes out the one idle longest, so
// spoofed source addresses cannot use up descriptors. A session ends when no datagram
// passed either way for `idle`, or when its target sent nothing back for `idle`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvhub::proxy {

template <class Key, class Conn, class Hash = std::hash<Key>>
class UdpSessionTable {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    struct Session {
        Session(Key k, Conn c, Instant now)
            : key(std::move(k)), conn(std::move(c)), lastActive(Rep(now)), lastReply(Rep(now)) {}
        // A datagram passed (from the client, or from the target when `reply`).
        void Touch(Instant now, bool reply = false) {
            lastActive.store(Rep(now), std::memory_order_relaxed);
            if (reply) lastReply.store(Rep(now), std::memory_order_relaxed);
        }
        const Key key;
        Conn conn;
        // Steady ticks; atomics, so the per-datagram stamp needs only the shared lock.
        std::atomic<Instant::rep> lastActive;
        std::atomic<Instant::rep> lastReply;
    };
    using SessionPtr = std::shared_ptr<Session>;

    explicit UdpSessionTable(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

    SessionPtr Find(const Key& key) const {
        std::shared_lock lock(udpSessionsMutex_);
        auto it = sessions_.find(key);
        return it == sessions_.end() ? nullptr : it->second;
    }

    struct Inserted {
        SessionPtr session;
        std::vector<SessionPtr> removed;  // pushed out (the cap) or replaced: close them
    };
    Inserted Insert(const Key& key, Conn conn, Instant now) {
        Inserted out;
        out.session = std::make_shared<Session>(key, std::move(conn), now);
        std::unique_lock lock(udpSessionsMutex_);
        if (auto it = sessions_.find(key); it != sessions_.end()) {
            out.removed.push_back(std::move(it->second));
            sessions_.erase(it);
        }
        if (sessions_.size() >= cap_) {
            auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
                return a.second->lastActive.load(std::memory_order_relaxed) <
                       b.second->lastActive.load(std::memory_order_relaxed);
            });
            out.removed.push_back(std::move(oldest->second));
            sessions_.erase(oldest);
        }
        sessions_.emplace(key, out.session);
        return out;
    }

    // Removes the session only while the table still holds this very one, so a task of
    // a replaced session never removes its successor.
    bool Remove(const SessionPtr& session) {
        std::unique_lock lock(udpSessionsMutex_);
        auto it = sessions_.find(session->key);
        if (it == sessions_.end() || it->second != session) return false;
        sessions_.erase(it);
        return true;
    }

    bool Holds(const SessionPtr& session) const {
        std::shared_lock lock(udpSessionsMutex_);
        auto it = sessions_.find(session->key);
        return it != sessions_.end() && it->second == session;
    }

    // Takes out every session with no traffic for more than `idle`, or no reply for more.
    std::vector<SessionPtr> Sweep(Instant now, std::chrono::nanoseconds idle) {
        std::vector<SessionPtr> out;
        const auto limit = Rep(now) - std::chrono::duration_cast<Instant::duration>(idle).count();
        std::unique_lock lock(udpSessionsMutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const auto& s = *it->second;
            if (s.lastActive.load(std::memory_order_relaxed) < limit ||
                s.lastReply.load(std::memory_order_relaxed) < limit) {
                out.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    std::vector<SessionPtr> Clear() {
        std::vector<SessionPtr> out;
        std::unique_lock lock(udpSessionsMutex_);
        for (auto& [k, s] : sessions_) out.push_back(std::move(s));
        sessions_.clear();
        return out;
    }

    std::size_t Size() const {
        std::shared_lock lock(udpSessionsMutex_);
        return sessions_.size();
    }

  private:
    static Instant::rep Rep(Instant t) { return t.time_since_epoch().count(); }

    const std::size_t cap_;
    mutable std::shared_mutex udpSessionsMutex_;  // udpSessionsLock: guards sessions_
    std::unordered_map<Key, SessionPtr, Hash> sessions_;
};

}  // namespace qvhub::proxy
