#include "service/web_start.h"

#include <gtest/gtest.h>

#include <set>

namespace qvhub::service {
namespace {

struct Taken {
    std::set<std::int64_t> ports;
    std::vector<std::int64_t> asked;
    bool operator()(std::int64_t p) {
        asked.push_back(p);
        return ports.contains(p);
    }
};

TEST(WebPort, ChecksOfAStart) {
    struct Case {
        const char* what;
        std::int64_t stored;
        bool firstStart;
        std::set<std::int64_t> taken;
        std::int64_t port;
        bool changed;
        bool exit;
    } cases[] = {
        {"free", 9000, false, {}, 9000, false, false},
        {"zero becomes the default", 0, false, {}, 8866, true, false},
        {"above the range", 70000, true, {}, 8866, true, false},
        {"first start moves up", 8866, true, {8866, 8867}, 8868, true, false},
        {"later start refuses", 8866, false, {8866}, 8866, false, true},
        {"invalid and the default taken later", -1, false, {8866}, 8866, true, true},
        {"first start runs out of ports", 65534, true, {65534, 65535}, 8866, false, true},
    };
    for (const auto& k : cases) {
        core::BasicData b;
        b.WebPort = k.stored;
        Taken probe{k.taken, {}};
        const auto got = CheckWebPort(b, k.firstStart, std::ref(probe));
        EXPECT_EQ(b.WebPort, k.port) << k.what;
        EXPECT_EQ(got.changed, k.changed) << k.what;
        EXPECT_EQ(got.exit, k.exit) << k.what;
        for (auto p : probe.asked)
            EXPECT_TRUE(p >= 1 && p <= 65535) << k.what << ": probed " << p;
    }
}

}  // namespace
}  // namespace qvhub::service
