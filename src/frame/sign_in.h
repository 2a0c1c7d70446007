#pragma once

// The account check of the sign-in and the sign-in link's token, apart from requests:
// they work on the live record they are given and the time they are told.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings_record.h"

namespace qvhub::frame {

// Codes from this one upwards are a successful check.
inline constexpr int kAuthSuccess = 10001;

// The longest lock: the doubling per lock period stops here (unless the first lock is
// set longer), so a large count can neither overflow nor lift the lock.
inline constexpr std::int64_t kMaxLockSeconds = 86400;

struct AuthOutcome {
    int code = 0;
    std::string root;     // the account's LocalFilePath on success
    std::string message;  // "success" or why not
    bool ok() const { return code >= kAuthSuccess; }
};

// The length of a lock after `periods` earlier lock periods: first * 2^periods, capped at
// max(first, kMaxLockSeconds). Negative inputs count as 0.
std::int64_t LockSeconds(std::int64_t first, std::int64_t periods);

// Checks a name and a password digest against the accounts of live, counting failed
// passwords and locking the account; changes only that account's counters (in memory).
AuthOutcome AuthUser(core::TotalAllData& live, std::string_view name, std::string_view digest,
                     std::int64_t now);

// The sign-in link's token of a 32-character digest and the digest of a token; other
// lengths pass unchanged.
std::string MakeLinkToken(std::string_view digest);
std::string UndoLinkToken(std::string_view token);

// Compares two texts in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qvhub::frame
