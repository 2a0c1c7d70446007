#include "sync/obscure.h"

#include <gtest/gtest.h>

#include <string>

namespace qvhub::sync {
namespace {

TEST(Obscure, KnownBlockGivesThePublishedForm) {
    // The mount program reveals this text to "password".
    const auto text = ObscureWithBlock("password", std::string(16, '\0'));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "AAAAAAAAAAAAAAAAAAAAADS62hEikNql");
    EXPECT_EQ(Reveal(*text).value(), "password");
}

TEST(Obscure, RoundTripsWithAFreshBlockEachTime) {
    for (const std::string clear : {"", "p", "# ; \" = with blanks ", "密码\x01\xff"}) {
        const auto a = Obscure(clear).value();
        const auto b = Obscure(clear).value();
        EXPECT_NE(a, b) << clear;
        EXPECT_EQ(a.size(), (4 * (16 + clear.size()) + 2) / 3) << clear;
        EXPECT_EQ(Reveal(a).value(), clear);
        EXPECT_EQ(Reveal(b).value(), clear);
    }
}

TEST(Obscure, RevealRefusesWhatIsNotObscured) {
    const std::string decode =
        "base64 decode failed when revealing password - is it obscured?: ";
    const std::string shortInput = "input too short when revealing password - is it obscured?";
    struct Case {
        std::string text;
        std::string error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"AAAAAAAAAAAAAAAAAAAAADS62hEikNql=", decode},   // padding
             {"AAAAAAAAAAAAAAAAAAAAADS62hEikNq+", decode},   // standard alphabet
             {"not obscured!", decode},
             {"AAAAAAAAAAAAAAAAAAAA", shortInput},           // 15 bytes
             {"", shortInput}}) {
        const auto r = Reveal(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().message;
    }
}

}  // namespace
}  // namespace qvhub::sync
