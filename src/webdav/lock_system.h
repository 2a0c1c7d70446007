#pragma once

// The in-memory WebDAV lock store of one account and the parsers of the "If" and
// "Timeout" headers. The store takes the instant of every operation as an argument, so
// nothing here reads a clock or runs a timer: expired locks go at the next operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::webdav {

using Instant = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kInfiniteTimeout{-1};

inline constexpr std::string_view kErrConfirmationFailed = "webdav: confirmation failed";
inline constexpr std::string_view kErrLocked = "webdav: locked";
inline constexpr std::string_view kErrNoSuchLock = "webdav: no such lock";
inline constexpr std::string_view kErrForbidden = "webdav: forbidden";
inline constexpr std::string_view kErrTooManyLocks = "webdav: too many locks";

struct LockDetails {
    std::string Root;
    Duration duration{kInfiniteTimeout};  // negative: never expires
    std::string OwnerXML;
    bool ZeroDepth = false;
    // A lock a request holds while it runs: bounded by the requests running, not counted.
    bool temporary = false;
};

// The locks clients may hold, shared by the stores it is given to.
class LockBudget {
  public:
    explicit LockBudget(std::size_t max) : max_(max) {}
    bool Take();
    void Give(std::size_t n = 1);
    std::size_t InUse() const { return used_.load(); }

  private:
    const std::size_t max_;
    std::atomic<std::size_t> used_{0};
};

// Every account's store together.
LockBudget& ProcessLockBudget();
inline constexpr std::size_t kMaxLocksPerAccount = 1000;
inline constexpr std::size_t kMaxLocksInTotal = 10000;

struct Condition {
    bool Not = false;
    std::string Token;
    std::string ETag;
    bool operator==(const Condition&) const = default;
};

struct IfList {
    std::string resourceTag;
    std::vector<Condition> conditions;
    bool operator==(const IfList&) const = default;
};

// Releases the locks a confirmation holds; runs once, also when dropped unused.
class Release {
  public:
    Release() = default;
    explicit Release(std::function<void()> fn) : fn_(std::move(fn)) {}
    Release(Release&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
    Release& operator=(Release&& o) noexcept {
        if (this != &o) {
            operator()();
            fn_ = std::exchange(o.fn_, nullptr);
        }
        return *this;
    }
    ~Release() { operator()(); }
    void operator()() {
        if (auto fn = std::exchange(fn_, nullptr)) fn();
    }

  private:
    std::function<void()> fn_;
};

class LockSystem {
  public:
    virtual ~LockSystem() = default;
    virtual Result<Release> Confirm(Instant now, std::string_view name0, std::string_view name1,
                                    const std::vector<Condition>& conditions) = 0;
    virtual Result<std::string> Create(Instant now, LockDetails details) = 0;
    virtual Result<LockDetails> Refresh(Instant now, std::string_view token,
                                        Duration duration) = 0;
    virtual Status Unlock(Instant now, std::string_view token) = 0;
};

// The store of one account. Tokens count up from the Unix time at which it was made.
class MemLS final : public LockSystem {
  public:
    // At most perStore client locks here, and none once `budget` is spent.
    explicit MemLS(std::uint64_t startUnixSeconds, std::size_t perStore = kMaxLocksPerAccount,
                   LockBudget& budget = ProcessLockBudget());
    ~MemLS() override;

    Result<Release> Confirm(Instant now, std::string_view name0, std::string_view name1,
                            const std::vector<Condition>& conditions) override;
    Result<std::string> Create(Instant now, LockDetails details) override;
    Result<LockDetails> Refresh(Instant now, std::string_view token, Duration duration) override;
    Status Unlock(Instant now, std::string_view token) override;

    // Names with a node (locked, or with a lock below); for tests of the bookkeeping.
    std::size_t NodeCount() const;

  private:
    struct Node;
    struct State;
    void Unhold(Node* node);

    mutable std::mutex mu_;  // memLS.mu: guards *state_
    std::unique_ptr<State> state_;
    const std::size_t perStore_;
    LockBudget& budget_;
};

std::unique_ptr<LockSystem> NewMemLS(platform::Clock& clock = platform::SystemClock());

// "/" put in front, then cleaned: "." dropped, ".." resolved without leaving "/".
std::string SlashClean(std::string_view name);

// A "Timeout" header; an empty one is infinite.
Result<Duration> ParseTimeout(std::string_view text);
// An "If" header; none when it does not parse as a whole.
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text);

}  // namespace qvhub::webdav
