#include "frame/version_check.h"

#include <gtest/gtest.h>

namespace qvhub::frame {
namespace {

TEST(VersionProcessTest, OnlyALaterReleaseWithThreeNumberedPartsIsNewer) {
    struct Case {
        const char* running;
        const char* reported;
        bool newer;
    };
    const Case cases[] = {
        {"v4.0.3", "v4.0.10", true},
        {"v4.0.3", "v4.1.0", true},
        {"v4.0.3", "v5.0.0", true},
        {"v4.0.3", "v4.0.3", false},
        {"v4.0.3", "4.0.4", false},
        {"v4.0.3", "v4.1", false},
        {"v4.0.3", "", false},
        {"v4.0.3", "v4.0.2", false},
        {"v4.0.3", "v3.9.9", false},
        {"v4.0.3", "v4.0.4-beta", false},
        {"v4.0.3", "v4.0.3.1", false},
        {"v4.1.0-beta", "v4.1.0", true},
        {"v4.1.0-beta", "V4.1.0", false},
        {"v4.1.0-beta", "v4.1.1", true},
        {"v4.1.0-beta", "v4.0.9", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(versionProcess(k.running, k.reported), k.newer)
            << k.running << " -> " << k.reported;
}

}  // namespace
}  // namespace qvhub::frame
