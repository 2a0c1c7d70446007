#include "webdav/lock_system.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace qvhub::webdav {

struct MemLS::Node {
    LockDetails details;
    std::string token;
    int refCount = 0;
    Instant expiry{};
    int heapIndex = -1;
    bool held = false;
};

struct MemLS::State {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> byName;
    std::map<std::string, Node*, std::less<>> byToken;
    std::uint64_t gen = 0;
    std::vector<Node*> byExpiry;  // min-heap on expiry
    std::size_t counted = 0;      // client locks (not temporary) alive
    LockBudget* budget = nullptr;

    // --- heap ---
    bool Less(std::size_t i, std::size_t j) const {
        return byExpiry[i]->expiry < byExpiry[j]->expiry;
    }
    void Swap(std::size_t i, std::size_t j) {
        std::swap(byExpiry[i], byExpiry[j]);
        byExpiry[i]->heapIndex = static_cast<int>(i);
        byExpiry[j]->heapIndex = static_cast<int>(j);
    }
    void Up(std::size_t i) {
        while (i > 0) {
            std::size_t parent = (i - 1) / 2;
            if (!Less(i, parent)) break;
            Swap(i, parent);
            i = parent;
        }
    }
    bool Down(std::size_t i) {
        std::size_t start = i, n = byExpiry.size();
        for (;;) {
            std::size_t left = 2 * i + 1;
            if (left >= n) break;
            std::size_t least = left;
            if (left + 1 < n && Less(left + 1, left)) least = left + 1;
            if (!Less(least, i)) break;
            Swap(i, least);
            i = least;
        }
        return i > start;
    }
    void Push(Node* n) {
        n->heapIndex = static_cast<int>(byExpiry.size());
        byExpiry.push_back(n);
        Up(byExpiry.size() - 1);
    }
    void RemoveAt(Node* n) {
        if (n->heapIndex < 0) return;
        std::size_t i = static_cast<std::size_t>(n->heapIndex), last = byExpiry.size() - 1;
        if (i != last) {
            Swap(i, last);
            byExpiry.pop_back();
            if (!Down(i)) Up(i);
        } else {
            byExpiry.pop_back();
        }
        n->heapIndex = -1;
    }

    // --- names up to "/" ---
    template <class Fn>
    static bool WalkToRoot(std::string name, Fn&& fn) {
        for (bool first = true;; first = false) {
            if (!fn(name, first)) return false;
            if (name == "/") return true;
            auto slash = name.rfind('/');
            name = slash == 0 || slash == std::string::npos ? "/" : name.substr(0, slash);
        }
    }

    Node* Find(std::string_view name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second.get();
    }

    void Remove(Node* n) {
        if (!n->details.temporary) {
            --counted;
            budget->Give();
        }
        RemoveAt(n);
        byToken.erase(n->token);
        n->token.clear();
        WalkToRoot(n->details.Root, [&](const std::string& name, bool) {
            auto it = byName.find(name);
            if (it != byName.end() && --it->second->refCount == 0) byName.erase(it);
            return true;
        });
    }

    void CollectExpired(Instant now) {
        while (!byExpiry.empty() && !(byExpiry.front()->expiry > now)) Remove(byExpiry.front());
    }

    void Hold(Node* n) {
        if (n->held) throw std::logic_error("webdav: memLS inconsistent held state");
        n->held = true;
        if (n->details.duration.count() >= 0 && n->heapIndex >= 0) RemoveAt(n);
    }

    Node* Lookup(const std::string& name, const std::vector<Condition>& conditions) const {
        for (const auto& c : conditions) {
            auto it = byToken.find(c.Token);
            if (it == byToken.end() || c.Token.empty()) continue;
            Node* n = it->second;
            if (n->held) continue;
            const std::string& root = n->details.Root;
            if (name == root) return n;
            if (!n->details.ZeroDepth &&
                (root == "/" || (name.size() > root.size() && name.starts_with(root) &&
                                 name[root.size()] == '/')))
                return n;
        }
        return nullptr;
    }
};

bool LockBudget::Take() {
    std::size_t used = used_.load();
    do {
        if (used >= max_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return true;
}

void LockBudget::Give(std::size_t n) { used_.fetch_sub(n); }

LockBudget& ProcessLockBudget() {
    static LockBudget budget(kMaxLocksInTotal);
    return budget;
}

MemLS::MemLS(std::uint64_t startUnixSeconds, std::size_t perStore, LockBudget& budget)
    : state_(std::make_unique<State>()), perStore_(perStore), budget_(budget) {
    state_->gen = startUnixSeconds;
    state_->budget = &budget_;
}

// A dropped store gives its locks back.
MemLS::~MemLS() { budget_.Give(state_->counted); }

std::size_t MemLS::NodeCount() const {
    std::lock_guard lock(mu_);
    return state_->byName.size();
}

void MemLS::Unhold(Node* n) {
    if (!n->held) throw std::logic_error("webdav: memLS inconsistent held state");
    n->held = false;
    if (n->details.duration.count() >= 0) state_->Push(n);
}

Result<Release> MemLS::Confirm(Instant now, std::string_view name0, std::string_view name1,
                               const std::vector<Condition>& conditions) {
    std::lock_guard lock(mu_);
    State& s = *state_;
    s.CollectExpired(now);
    Node* n0 = nullptr;
    Node* n1 = nullptr;
    if (!name0.empty()) {
        n0 = s.Lookup(SlashClean(name0), conditions);
        if (!n0) return Fail(std::string(kErrConfirmationFailed));
    }
    if (!name1.empty()) {
        n1 = s.Lookup(SlashClean(name1), conditions);
        if (!n1) return Fail(std::string(kErrConfirmationFailed));
    }
    if (n1 == n0) n1 = nullptr;
    if (n0) s.Hold(n0);
    if (n1) s.Hold(n1);
    return Release([this, n0, n1] {
        std::lock_guard relock(mu_);
        if (n1) Unhold(n1);
        if (n0) Unhold(n0);
    });
}

Result<std::string> MemLS::Create(Instant now, LockDetails details) {
    std::lock_guard lock(mu_);
    State& s = *state_;
    s.CollectExpired(now);
    details.Root = SlashClean(details.Root);

    bool free = State::WalkToRoot(details.Root, [&](const std::string& name, bool first) {
        Node* n = s.Find(name);
        if (!n) return true;
        if (first) {
            if (!n->token.empty()) return false;  // the name itself is locked
            if (!details.ZeroDepth) return false;  // a lock lies below it
        } else if (!n->token.empty() && !n->details.ZeroDepth) {
            return false;
        }
        return true;
    });
    if (!free) return Fail(std::string(kErrLocked));
    if (!details.temporary) {
        if (s.counted >= perStore_ || !budget_.Take()) return Fail(std::string(kErrTooManyLocks));
        ++s.counted;
    }

    Node* locked = nullptr;
    State::WalkToRoot(details.Root, [&](const std::string& name, bool first) {
        auto& slot = s.byName[name];
        if (!slot) {
            slot = std::make_unique<Node>();
            slot->details.Root = name;
        }
        ++slot->refCount;
        if (first) locked = slot.get();
        return true;
    });
    ++s.gen;
    locked->token = std::to_string(s.gen);
    s.byToken[locked->token] = locked;
    locked->details = std::move(details);
    if (locked->details.duration.count() >= 0) {
        locked->expiry = now + locked->details.duration;
        s.Push(locked);
    }
    return locked->token;
}

Result<LockDetails> MemLS::Refresh(Instant now, std::string_view token, Duration duration) {
    std::lock_guard lock(mu_);
    State& s = *state_;
    s.CollectExpired(now);
    auto it = s.byToken.find(token);
    if (it == s.byToken.end()) return Fail(std::string(kErrNoSuchLock));
    Node* n = it->second;
    if (n->held) return Fail(std::string(kErrLocked));
    s.RemoveAt(n);
    n->details.duration = duration;
    if (duration.count() >= 0) {
        n->expiry = now + duration;
        s.Push(n);
    }
    return n->details;
}

Status MemLS::Unlock(Instant now, std::string_view token) {
    std::lock_guard lock(mu_);
    State& s = *state_;
    s.CollectExpired(now);
    auto it = s.byToken.find(token);
    if (it == s.byToken.end()) return Fail(std::string(kErrNoSuchLock));
    if (it->second->held) return Fail(std::string(kErrLocked));
    s.Remove(it->second);
    return {};
}

std::unique_ptr<LockSystem> NewMemLS(platform::Clock& clock) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    clock.Now().time_since_epoch())
                    .count();
    return std::make_unique<MemLS>(static_cast<std::uint64_t>(secs));
}

std::string SlashClean(std::string_view name) {
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto piece = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(piece);
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

}  // namespace qvhub::webdav
