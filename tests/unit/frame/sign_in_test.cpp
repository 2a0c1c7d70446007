#include "frame/sign_in.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace qvhub::frame {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kDigest = "0123456789abcdef0123456789abcdef";

core::TotalAllData Live(std::int64_t maxFailed = 5, std::int64_t maxLock = 300) {
    core::TotalAllData d;
    d.BasicData.Username = "admin";
    d.BasicData.MaxFailedNum = maxFailed;
    d.BasicData.MaxLockTime = maxLock;
    core::UserInfo alice;
    alice.Username = "alice";
    alice.Password = kDigest;
    alice.LocalFilePath = "/data|/srv";
    d.UserInfo.push_back(alice);
    core::UserInfo bob = alice;
    bob.Username = "bob";
    bob.RoleStatus = "off";
    d.UserInfo.push_back(bob);
    core::UserInfo empty = alice;
    empty.Username = "empty";
    empty.Password = "";
    d.UserInfo.push_back(empty);
    return d;
}

const core::UserInfo& Alice(const core::TotalAllData& d) {
    return d.UserInfo[0];
}

// A wrong password `n` times at `now`; the messages in order.
std::vector<std::string> Fail(core::TotalAllData& d, int n, std::int64_t now) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(AuthUser(d, "alice", "wrong", now).message);
    return out;
}

TEST(AccountCheck, CountsDownLocksAndDoublesTheNextLock) {
    auto d = Live();
    EXPECT_EQ(Fail(d, 5, kNow),
              (std::vector<std::string>{"密码错误(还剩 4 次)", "密码错误(还剩 3 次)",
                                        "密码错误(还剩 2 次)", "密码错误(还剩 1 次)",
                                        "密码错误达到上限, 锁住用户300秒"}));
    EXPECT_EQ(Alice(d).LockTime, kNow + 300);

    // During the lock even the right password is refused, with the seconds left.
    auto r = AuthUser(d, "alice", kDigest, kNow + 100);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message, "密码错误次数达到 5 次(200秒后解锁)");
    EXPECT_EQ(Alice(d).FailedNum, 5);

    // The lock ran out: five more wrong ones lock for twice as long.
    EXPECT_EQ(Fail(d, 5, kNow + 300).back(), "密码错误达到上限, 锁住用户600秒");
    EXPECT_EQ(Alice(d).CntLoopFailed, 1);
    EXPECT_EQ(Fail(d, 5, kNow + 900).back(), "密码错误达到上限, 锁住用户1200秒");

    // After that lock one right password signs in and resets every counter.
    r = AuthUser(d, "alice", kDigest, kNow + 2100);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.code, kAuthSuccess);
    EXPECT_EQ(r.root, "/data|/srv");
    EXPECT_EQ(r.message, "success");
    const auto& a = Alice(d);
    EXPECT_EQ((std::vector<std::int64_t>{a.FailedNum, a.LockTime, a.CntLoopFailed, a.LoginTime}),
              (std::vector<std::int64_t>{0, 0, 0, kNow + 2100}));
}

TEST(AccountCheck, RefusalsBeforeAnyCounting) {
    auto d = Live();
    struct Case {
        const char* name;
        std::string digest;
        const char* message;
    } cases[] = {
        {"nobody", kDigest, "username(nobody) unexist"},
        {"", "", "username() unexist"},
        {"Alice", kDigest, "username(Alice) unexist"},
        {"bob", kDigest, "账号bob已停用"},
        // No password stored: nothing, not even an empty digest, signs in.
        {"empty", "", "密码错误(还剩 4 次)"},
    };
    for (const auto& k : cases) {
        const auto r = AuthUser(d, k.name, k.digest, kNow);
        EXPECT_FALSE(r.ok()) << k.name;
        EXPECT_EQ(r.message, k.message) << k.name;
    }
    EXPECT_EQ(d.UserInfo[1].FailedNum, 0);  // the disabled account counted nothing
}

TEST(AccountCheck, LockLengthSaturatesInsteadOfOverflowing) {
    struct Case {
        std::int64_t first, periods, want;
    } cases[] = {
        {300, 0, 300},
        {300, 1, 600},
        {300, 8, 76800},
        {300, 9, kMaxLockSeconds},
        {300, 63, kMaxLockSeconds},
        {300, 64, kMaxLockSeconds},
        {300, 1000, kMaxLockSeconds},
        {300, std::numeric_limits<std::int64_t>::max(), kMaxLockSeconds},
        {300, -5, 300},
        {1, 16, 65536},
        {1, 17, kMaxLockSeconds},
        {0, 5, 0},
        {-7, 5, 0},
        // A first lock longer than a day is kept, never doubled past itself.
        {200000, 0, 200000},
        {200000, 3, 200000},
        {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& k : cases)
        EXPECT_EQ(LockSeconds(k.first, k.periods), k.want) << k.first << " << " << k.periods;

    // A record whose loop count ran high still locks.
    auto d = Live();
    d.UserInfo[0].CntLoopFailed = 70;
    EXPECT_EQ(Fail(d, 5, kNow).back(), "密码错误达到上限, 锁住用户86400秒");
    EXPECT_GT(Alice(d).LockTime, kNow);
}

TEST(LinkToken, RearrangesReversiblyAndLeavesOtherLengthsAlone) {
    const auto token = MakeLinkToken(kDigest);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, kDigest);
    EXPECT_EQ(std::multiset<char>(token.begin(), token.end()),
              std::multiset<char>(kDigest.begin(), kDigest.end()));
    EXPECT_EQ(UndoLinkToken(token), kDigest);
    const std::string other = "5f4dcc3b5aa765d61d8327deb882cf99";
    EXPECT_EQ(UndoLinkToken(MakeLinkToken(other)), other);
    EXPECT_NE(UndoLinkToken(other), other);
    for (const std::string& t :
         std::vector<std::string>{"", "abc", std::string(31, 'a'), std::string(33, 'c')}) {
        EXPECT_EQ(MakeLinkToken(t), t);
        EXPECT_EQ(UndoLinkToken(t), t);
    }
}

}  // namespace
}  // namespace qvhub::frame
