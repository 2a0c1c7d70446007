#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "proxy/udp_sessions.h"

namespace qvhub::proxy {
namespace {

using namespace std::chrono_literals;
using Table = UdpSessionTable<std::string, int>;
using Instant = Table::Instant;

const Instant t0{};

TEST(UdpSessions, IdleInEitherDirectionEndsASession) {
    Table table(16);
    auto quiet = table.Insert("quiet", 1, t0).session;
    auto chatty = table.Insert("chatty", 2, t0).session;
    auto oneWay = table.Insert("oneWay", 3, t0).session;
    chatty->Touch(t0 + 200s, true);
    oneWay->Touch(t0 + 200s);  // the client sends, the target never answers
    EXPECT_TRUE(table.Sweep(t0 + 300s, 300s).empty());  // exactly the limit: kept
    const auto ended = table.Sweep(t0 + 301s, 300s);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_EQ(table.Find("chatty"), chatty);
    EXPECT_EQ(table.Find("quiet"), nullptr);
    EXPECT_EQ(table.Find("oneWay"), nullptr);
}

TEST(UdpSessions, TheCapPushesOutTheSessionIdleLongest) {
    Table table(3);
    auto a = table.Insert("a", 1, t0).session;
    auto b = table.Insert("b", 2, t0 + 1s).session;
    auto c = table.Insert("c", 3, t0 + 2s).session;
    a->Touch(t0 + 5s);  // now b has waited longest
    auto d = table.Insert("d", 4, t0 + 6s);
    ASSERT_EQ(d.removed.size(), 1u);
    EXPECT_EQ(d.removed[0], b);
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Find("b"), nullptr);
    EXPECT_EQ(table.Find("a"), a);
}

TEST(UdpSessions, OnlyTheSessionItselfRemovesItsKey) {
    Table table(4);
    auto first = table.Insert("k", 1, t0).session;
    auto second = table.Insert("k", 2, t0 + 1s);
    ASSERT_EQ(second.removed.size(), 1u);  // replaced: the caller closes it
    EXPECT_EQ(second.removed[0], first);
    // The old session's task ending late must not take its successor along.
    EXPECT_FALSE(table.Remove(first));
    EXPECT_FALSE(table.Holds(first));
    EXPECT_EQ(table.Find("k"), second.session);
    EXPECT_TRUE(table.Remove(second.session));
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Clear().size(), 0u);
}

}  // namespace
}  // namespace qvhub::proxy
