#include "frame/sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace qvhub::frame {

std::int64_t LockSeconds(std::int64_t first, std::int64_t periods) {
    first = std::max<std::int64_t>(first, 0);
    periods = std::max<std::int64_t>(periods, 0);
    const std::int64_t cap = std::max(first, kMaxLockSeconds);
    if (first == 0) return 0;
    // first << periods stays below the cap only while periods < the free high bits.
    const int room = std::countl_zero(static_cast<std::uint64_t>(first)) - 1;
    if (periods >= room) return cap;
    return std::min(first << periods, cap);
}

AuthOutcome AuthUser(core::TotalAllData& live, std::string_view name, std::string_view digest,
                     std::int64_t now) {
    auto& users = live.UserInfo;
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const core::UserInfo& u) { return u.Username == name; });
    if (it == users.end()) return {0, "", fmt::format("username({}) unexist", name)};
    core::UserInfo& u = *it;
    if (u.RoleStatus == "off") return {0, "", fmt::format("账号{}已停用", name)};

    const std::int64_t maxFailed = live.BasicData.MaxFailedNum;
    if (u.FailedNum >= maxFailed) {
        const std::int64_t remaining = u.LockTime - now;
        if (remaining > 0)
            return {0, "", fmt::format("密码错误次数达到 {} 次({}秒后解锁)", maxFailed, remaining)};
        u.FailedNum = 0;
        u.LockTime = 0;
        u.CntLoopFailed = std::max<std::int64_t>(u.CntLoopFailed, 0) + 1;
    }
    if (!u.Password.empty() && SameSecret(digest, u.Password)) {
        u.FailedNum = 0;
        u.LockTime = 0;
        u.CntLoopFailed = 0;
        u.LoginTime = now;
        return {kAuthSuccess, u.LocalFilePath, "success"};
    }
    u.FailedNum += 1;
    if (u.FailedNum >= maxFailed) {
        const std::int64_t lock = LockSeconds(live.BasicData.MaxLockTime, u.CntLoopFailed);
        u.LockTime = now + lock;
        return {0, "", fmt::format("密码错误达到上限, 锁住用户{}秒", lock)};
    }
    return {0, "", fmt::format("密码错误(还剩 {} 次)", maxFailed - u.FailedNum)};
}

namespace {

// Piece orders of the two steps: piece i of the result is piece kOrder[i] of the input.
constexpr std::array<std::size_t, 4> kQuarterOrder = {2, 0, 3, 1};
constexpr std::array<std::size_t, 3> kThirdOrder = {2, 0, 1};
constexpr std::array<std::size_t, 3> kThirdSizes = {10, 10, 12};

template <std::size_t N>
std::string Rearrange(std::string_view in, const std::array<std::size_t, N>& sizes,
                      const std::array<std::size_t, N>& order, bool undo) {
    std::array<std::size_t, N> at{};
    for (std::size_t i = 1; i < N; ++i)
        at[i] = at[i - 1] + sizes[i - 1];
    std::string out;
    out.reserve(in.size());
    if (!undo) {
        for (std::size_t i = 0; i < N; ++i)
            out.append(in.substr(at[order[i]], sizes[order[i]]));
        return out;
    }
    // The input holds the pieces in `order`; put each back at its own place.
    std::array<std::string_view, N> pieces{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
        pieces[order[i]] = in.substr(pos, sizes[order[i]]);
        pos += sizes[order[i]];
    }
    for (auto p : pieces)
        out.append(p);
    return out;
}

constexpr std::array<std::size_t, 4> kQuarterSizes = {8, 8, 8, 8};

}  // namespace

std::string MakeLinkToken(std::string_view digest) {
    if (digest.size() != 32) return std::string(digest);
    const auto first = Rearrange(digest, kQuarterSizes, kQuarterOrder, false);
    return Rearrange(first, kThirdSizes, kThirdOrder, false);
}

std::string UndoLinkToken(std::string_view token) {
    if (token.size() != 32) return std::string(token);
    const auto first = Rearrange(token, kThirdSizes, kThirdOrder, true);
    return Rearrange(first, kQuarterSizes, kQuarterOrder, true);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace qvhub::frame
