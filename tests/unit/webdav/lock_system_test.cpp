#include "webdav/lock_system.h"

#include <gtest/gtest.h>

namespace qvhub::webdav {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStart = 1'700'000'000;
const Instant kT0{std::chrono::seconds(kStart)};

LockDetails Lock(std::string root, bool zeroDepth = false, Duration d = kInfiniteTimeout) {
    LockDetails l;
    l.Root = std::move(root);
    l.ZeroDepth = zeroDepth;
    l.duration = d;
    l.OwnerXML = "<D:href>me</D:href>";
    return l;
}

std::vector<Condition> Tokens(std::initializer_list<std::string> tokens) {
    std::vector<Condition> out;
    for (const auto& t : tokens) out.push_back(Condition{false, t, ""});
    return out;
}

TEST(MemLS, TokensCountUpFromTheStartTime) {
    MemLS ls(kStart);
    EXPECT_EQ(*ls.Create(kT0, Lock("/a")), "1700000001");
    EXPECT_EQ(*ls.Create(kT0, Lock("b")), "1700000002");
    platform::FakeClock clock(Instant(std::chrono::seconds(42)));
    auto made = NewMemLS(clock);
    EXPECT_EQ(*made->Create(kT0, Lock("/x")), "43");
}

TEST(MemLS, ConflictTable) {
    struct Case {
        const char* existing;
        bool existingZero;
        const char* wanted;
        bool wantedZero;
        bool granted;
    };
    const Case cases[] = {
        {"/a", false, "/a/b", false, false},
        {"/a", false, "/a/b", true, false},
        {"/a", true, "/a/b", false, true},
        {"/a", true, "/a/b", true, true},
        {"/a/b", false, "/a", false, false},
        {"/a/b", false, "/a", true, true},
        {"/a", false, "/a", true, false},
        {"/a", true, "/a", true, false},
        {"/a", true, "a/./", false, false},  // the same name in another spelling
        {"", false, "/any/thing", true, false},  // the top covers every name
        {"/", true, "/any", false, true},
        {"/a/b", true, "", true, true},
        {"/a/b", true, "/", false, false},
        {"/ab", false, "/a", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " then " + c.wanted);
        MemLS ls(kStart);
        ASSERT_TRUE(ls.Create(kT0, Lock(c.existing, c.existingZero)));
        auto r = ls.Create(kT0, Lock(c.wanted, c.wantedZero));
        EXPECT_EQ(r.has_value(), c.granted);
        if (!r) {
            EXPECT_EQ(r.error().message, "webdav: locked");
        }
    }
}

TEST(MemLS, RootsAreKeptClean) {
    MemLS ls(kStart);
    auto token = *ls.Create(kT0, Lock("Docs//./a.txt/"));
    auto details = ls.Refresh(kT0, token, 5s);
    EXPECT_EQ(details->Root, "/Docs/a.txt");
    EXPECT_EQ(details->duration, Duration(5s));
    EXPECT_EQ(details->OwnerXML, "<D:href>me</D:href>");
    EXPECT_EQ(SlashClean(""), "/");
    EXPECT_EQ(SlashClean("../../a/../b"), "/b");
}

TEST(MemLS, ConfirmFindsALockThatCoversTheName) {
    MemLS ls(kStart);
    auto deep = *ls.Create(kT0, Lock("/a"));
    auto flat = *ls.Create(kT0, Lock("/z", true));
    EXPECT_TRUE(ls.Confirm(kT0, "/a/b/c", "", Tokens({deep})));
    auto r = ls.Confirm(kT0, "/z/b", "", Tokens({flat}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "webdav: confirmation failed");
    EXPECT_TRUE(ls.Confirm(kT0, "/z", "", Tokens({flat})));
    EXPECT_FALSE(ls.Confirm(kT0, "/ab", "", Tokens({deep})));
    // "Not" counts like the token alone; an entity tag alone never confirms
    EXPECT_TRUE(ls.Confirm(kT0, "/a", "", {Condition{true, deep, ""}}));
    EXPECT_FALSE(ls.Confirm(kT0, "/a", "", {Condition{false, "", "\"etag\""}}));
    // both names, one lock: held once
    EXPECT_TRUE(ls.Confirm(kT0, "/a/x", "/a/y", Tokens({deep})));
    EXPECT_FALSE(ls.Confirm(kT0, "/a/x", "/q", Tokens({deep})));
    // an empty name needs nothing
    EXPECT_TRUE(ls.Confirm(kT0, "", "", {}));
}

TEST(MemLS, AHeldLockIsNotRefreshedUnlockedOrExpired) {
    MemLS ls(kStart);
    auto token = *ls.Create(kT0, Lock("/a", false, 10s));
    {
        auto release = ls.Confirm(kT0, "/a", "", Tokens({token}));
        ASSERT_TRUE(release);
        EXPECT_EQ(ls.Refresh(kT0, token, 10s).error().message, "webdav: locked");
        EXPECT_EQ(ls.Unlock(kT0, token).error().message, "webdav: locked");
        // another request cannot confirm with it while held
        EXPECT_FALSE(ls.Confirm(kT0, "/a", "", Tokens({token})));
        // time runs out while held: the lock stays until released
        EXPECT_EQ(ls.Create(kT0 + 60s, Lock("/a")).error().message, "webdav: locked");
    }
    // released with its old expiry, so it goes at the next operation
    EXPECT_TRUE(ls.Create(kT0 + 60s, Lock("/a")));
    EXPECT_EQ(ls.Unlock(kT0 + 60s, token).error().message, "webdav: no such lock");
}

TEST(MemLS, AfterTheRequestEndsRefreshAndUnlockWork) {
    MemLS ls(kStart);
    auto token = *ls.Create(kT0, Lock("/a"));
    (*ls.Confirm(kT0, "/a", "", Tokens({token})))();
    EXPECT_TRUE(ls.Refresh(kT0, token, 10s));
    EXPECT_TRUE(ls.Unlock(kT0, token));
    EXPECT_EQ(ls.NodeCount(), 0u);
    EXPECT_EQ(ls.Unlock(kT0, token).error().message, "webdav: no such lock");
    EXPECT_EQ(ls.Refresh(kT0, "nope", 1s).error().message, "webdav: no such lock");
}

TEST(MemLS, LocksExpireAtTheNextOperation) {
    MemLS ls(kStart);
    auto zero = *ls.Create(kT0, Lock("/zero", false, 0s));
    EXPECT_EQ(ls.Unlock(kT0, zero).error().message, "webdav: no such lock");
    auto minute = *ls.Create(kT0, Lock("/m", false, 60s));
    EXPECT_EQ(ls.Create(kT0 + 59s, Lock("/m")).error().message, "webdav: locked");
    EXPECT_TRUE(ls.Create(kT0 + 60s, Lock("/m")));
    EXPECT_FALSE(ls.Refresh(kT0 + 60s, minute, 1s));
    // a refresh sets a new expiry
    auto r = *ls.Create(kT0, Lock("/r", false, 10s));
    ASSERT_TRUE(ls.Refresh(kT0 + 9s, r, 10s));
    EXPECT_TRUE(ls.Refresh(kT0 + 18s, r, kInfiniteTimeout));
    EXPECT_TRUE(ls.Refresh(kT0 + 1000h, r, 1s));
}

TEST(MemLS, ManyLocksLeaveNoNodesBehind) {
    MemLS ls(kStart);
    std::vector<std::string> tokens;
    for (int i = 0; i < 50; ++i)
        tokens.push_back(*ls.Create(kT0, Lock("/d/" + std::to_string(i) + "/f", true,
                                              std::chrono::seconds(i % 7))));
    EXPECT_GT(ls.NodeCount(), 50u);
    ASSERT_TRUE(ls.Create(kT0 + 10s, Lock("/other")));
    EXPECT_EQ(ls.NodeCount(), 2u);  // "/" and "/other"
}

// Client locks are bounded per account and over all accounts; the temporary locks of
// running requests are not counted, and every way a lock goes gives its place back.
TEST(MemLS, LocksAreBoundedPerStoreAndInTotal) {
    LockBudget budget(5);
    {
        MemLS a(kStart, 3, budget);
        MemLS b(kStart, 3, budget);
        std::vector<std::string> held;
        for (int i = 0; i < 3; ++i) held.push_back(*a.Create(kT0, Lock("/a" + std::to_string(i))));
        auto fourth = a.Create(kT0, Lock("/a3"));
        ASSERT_FALSE(fourth);
        EXPECT_EQ(fourth.error().message, kErrTooManyLocks);
        LockDetails temp = Lock("/t", true);
        temp.temporary = true;
        EXPECT_TRUE(a.Create(kT0, temp));  // a running request's lock still works
        ASSERT_TRUE(b.Create(kT0, Lock("/b0")));
        ASSERT_TRUE(b.Create(kT0, Lock("/b1", true, 1s)));
        EXPECT_EQ(b.Create(kT0, Lock("/b2")).error().message, kErrTooManyLocks);  // total spent
        EXPECT_EQ(budget.InUse(), 5u);
        ASSERT_TRUE(a.Unlock(kT0, held[0]));
        EXPECT_TRUE(b.Create(kT0 + 2s, Lock("/b2")));  // the unlocked and the expired one
        EXPECT_TRUE(b.Create(kT0 + 2s, Lock("/b3")));
        EXPECT_EQ(budget.InUse(), 5u);
    }
    EXPECT_EQ(budget.InUse(), 0u);  // dropped stores give their locks back
}

TEST(ParseTimeout, Examples) {
    struct Case {
        const char* text;
        std::optional<Duration> want;
    };
    const Case cases[] = {
        {"", kInfiniteTimeout},
        {"Infinite", kInfiniteTimeout},
        {"Second-4294967295", std::chrono::seconds(4294967295LL)},
        {"Second-60 , Infinite", 60s},
        {"  Second-0", 0s},
        {"Infinite, Second-5", kInfiniteTimeout},
        {"Second-4294967296", std::nullopt},
        {"second-60", std::nullopt},
        {"Second-", std::nullopt},
        {"Second-+5", std::nullopt},
        {"Second--5", std::nullopt},
        {"Second-12abc", std::nullopt},
        {"Second-x, Infinite", std::nullopt},
        {"Second-99999999999999999999999", std::nullopt},
        {"infinite", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParseTimeout(c.text);
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.want);
        } else {
            EXPECT_EQ(r.error().message, "webdav: invalid timeout");
        }
    }
}

TEST(ParseIfHeader, Examples) {
    auto one = ParseIfHeader("(<57>)");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<IfList>{{"", {{false, "57", ""}}}}));

    auto tagged = ParseIfHeader(" <http://h/a> (<1>) (Not <2> [x]) ");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, (std::vector<IfList>{
                           {"http://h/a", {{false, "1", ""}}},
                           {"http://h/a", {{true, "2", ""}, {false, "", "x"}}},
                       }));

    auto words = ParseIfHeader("(Not opaque <a b>)\t(<c>)");
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<IfList>{{"", {{true, "opaque", ""}, {false, "a b", ""}}},
                                           {"", {{false, "c", ""}}}}));

    auto twoTags = ParseIfHeader("<a> (<1>) <b> ([e])");
    ASSERT_TRUE(twoTags);
    EXPECT_EQ((*twoTags)[1].resourceTag, "b");

    for (const char* bad : {"()", "(<1>", "<a> <b> (<1>)", "[x]", "(<1>) x", "", "   ",
                            "(<1>) <a> (<2>)", "<a>", "(Not)", "(<1)", "([1)", "(>)",
                            "<a> (<1>) (", "x (<1>)", "(Not Not <1>)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseIfHeader(bad));
    }
}

}  // namespace
}  // namespace qvhub::webdav
