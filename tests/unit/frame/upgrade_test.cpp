#include "frame/upgrade.h"

#include <gtest/gtest.h>

namespace qvhub::frame {
namespace {

TEST(UpgradeEntryTest, NamesStayBelowTheTarget) {
    const std::pair<const char*, const char*> kept[] = {
        {"qvhub/ReadMe.txt", "qvhub/ReadMe.txt"},
        {"qvhub\\conf\\icon\\a.ico", "qvhub/conf/icon/a.ico"},
        {"./qvhub//static/", "qvhub/static"},
        {"qvhub/..data/x", "qvhub/..data/x"},
    };
    for (const auto& [name, want] : kept) {
        auto got = ConfinedName(name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, want);
    }
    for (const char* name : {"", "/etc/passwd", "\\x", "C:/x", "c:x", "../x", "qvhub/../../x",
                             "qvhub\\..\\..\\x", "qvhub/..", ".", "./"}) {
        auto got = ConfinedName(name);
        EXPECT_FALSE(got) << name;
        if (!got) {
            EXPECT_EQ(got.error().message.rfind("illegal file path: ", 0), 0u);
        }
    }
}

TEST(UpgradeEntryTest, TheCertificateAndKeyAreKept) {
    EXPECT_TRUE(SkippedEntry("qvhub/conf/cert.pem"));
    EXPECT_TRUE(SkippedEntry("qvhub/conf/key.pem"));
    EXPECT_FALSE(SkippedEntry("qvhub/conf/icon/favicon.png"));
}

}  // namespace
}  // namespace qvhub::frame
