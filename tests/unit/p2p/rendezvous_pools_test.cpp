#include <gtest/gtest.h>

#include "p2p/port_claims.h"
#include "p2p/rendezvous_pools.h"

namespace qvhub::p2p {
namespace {

Device D(const char* token, const char* address, std::uint64_t conn) {
    return {token, "", address, "on", "", conn};
}

TEST(RendezvousPools, PairingReplacingAndRefusing) {
    RendezvousPools pools;
    EXPECT_EQ(pools.Enter(D("t", "a:1", 1)).outcome, Entered::First);
    // The same address before a partner: it takes the waiting entry's place.
    auto r = pools.Enter(D("t", "a:1", 2));
    EXPECT_EQ(r.outcome, Entered::Replaced);
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_EQ(pools.Enter(D("t", "b:2", 3)).outcome, Entered::Paired);
    auto pair = pools.Pair("t", 3);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.conn, 2u);
    EXPECT_EQ(pair->second.conn, 3u);
    // A third address is refused and the pair stays.
    EXPECT_EQ(pools.Enter(D("t", "c:3", 4)).outcome, Entered::Refused);
    // The first device again from its address: replaced, and paired again.
    r = pools.Enter(D("t", "a:1", 5));
    EXPECT_EQ(r.outcome, Entered::Paired);
    EXPECT_EQ(r.dropped, 2u);
    EXPECT_EQ(pools.Pair("t", 5)->first.conn, 3u);
    // Removing both frees the token.
    EXPECT_EQ(pools.Remove("t", 3), 1u);
    EXPECT_EQ(pools.Remove("t", 3), std::nullopt);
    EXPECT_EQ(pools.Remove("t", 5), 0u);
    EXPECT_FALSE(pools.HasToken("t"));
    EXPECT_EQ(pools.Enter(D("t", "c:3", 6)).outcome, Entered::First);
}

TEST(RendezvousPools, TokensAreCappedAndShownAsJson) {
    RendezvousPools pools(2);
    EXPECT_EQ(pools.Enter(D("a", "x:1", 1)).outcome, Entered::First);
    EXPECT_EQ(pools.Enter(D("b", "x:2", 2)).outcome, Entered::First);
    EXPECT_EQ(pools.Enter(D("c", "x:3", 3)).outcome, Entered::Full);
    EXPECT_EQ(pools.Enter(D("a", "x:4", 4)).outcome, Entered::Paired);  // known tokens still pair
    const auto j = pools.ToJson();
    EXPECT_EQ(j["a"]["Client"].size(), 2u);
    EXPECT_EQ(j["a"]["Client"][0].dump(),
              R"({"Token":"a","IPv6":"","Conn":{},"Address":"x:1","BrFlag":"on","NATType":""})");
    EXPECT_EQ(pools.Connections().size(), 3u);
}

TEST(PortClaims, AConnectedPortOfAnotherSlotIsSkipped) {
    PortClaims claims;
    const auto free = [](std::uint16_t) { return false; };  // what a reuse probe says
    EXPECT_EQ(claims.ClaimFrom(0, false, 11000, free), 11000);
    EXPECT_EQ(claims.ClaimFrom(1, false, 11000, free), 11001);
    // A slot keeps its own port; its import port is a claim of its own.
    EXPECT_EQ(claims.ClaimFrom(0, false, 11000, free), 11000);
    EXPECT_EQ(claims.ClaimFrom(0, true, 11001, free), 11002);
    // Ports the system reports taken are skipped too.
    EXPECT_EQ(claims.ClaimFrom(2, false, 11000, [](std::uint16_t p) { return p == 11003; }), 11004);
    claims.Release(1);
    EXPECT_FALSE(claims.HeldByOther(2, 11001));
    EXPECT_EQ(claims.ClaimFrom(3, false, 11000, free), 11001);
    EXPECT_EQ(claims.ClaimFrom(4, false, 65535, [](std::uint16_t) { return true; }), 0);
}

}  // namespace
}  // namespace qvhub::p2p
