#include "tunnel/keys.h"

#include <gtest/gtest.h>

#include <set>

namespace qvhub::tunnel {
namespace {

TEST(TunnelKeys, UpwardWrappingAndSkippingKeysInUse) {
    std::set<std::uint16_t> used;
    auto taken = [&](std::uint16_t k) { return used.contains(k); };
    std::uint16_t current = 0;
    for (std::uint16_t want : {1, 2, 3}) {
        auto k = NextFreeKey(current, taken);
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, want);
        used.insert(*k);
        current = *k;
    }
    used.insert(5);
    EXPECT_EQ(NextFreeKey(current, taken), 4);
    EXPECT_EQ(NextFreeKey(4, taken), 6);
    EXPECT_EQ(NextFreeKey(65535, taken), 0);  // after 65535 comes 0
    used.insert(0);
    EXPECT_EQ(NextFreeKey(65535, taken), 4);
    EXPECT_FALSE(NextFreeKey(7, [](std::uint16_t k) { return k != 7; }));  // all others in use
}

}  // namespace
}  // namespace qvhub::tunnel
