#include "tunnel/opening.h"

#include <gtest/gtest.h>

#include <string>

#include "support/split_feed.h"

namespace qvhub::tunnel {
namespace {

// Runs the feeding through a reader; the object or the error text.
Result<OpeningObject> Read(const test::Chunks& chunks, std::size_t* consumed = nullptr) {
    OpeningReader reader;
    std::size_t total = 0;
    for (auto piece : chunks) {
        auto used = reader.Put(piece);
        if (!used) return std::unexpected(used.error());
        total += *used;
        if (reader.Done()) break;
    }
    if (consumed) *consumed = total;
    return reader.Object();
}

TEST(TunnelOpening, ObjectsReadWholeAtEverySplit) {
    const std::string cases[] = {
        R"({"token":"qorvemb"})",
        R"( {"bindUsername":"a","controlToken":"x}y{","token":"t\"}","version":"v4.0.3"})",
        R"({})",
    };
    for (const auto& text : cases)
        for (const auto& feeding : test::EveryFeeding(test::Bytes(text))) {
            auto o = Read(feeding.chunks);
            ASSERT_TRUE(o) << text << " " << feeding.name << ": " << o.error().message;
        }
    auto o = Read({test::Bytes(cases[1])});
    EXPECT_EQ((*o)["token"], "t\"}");
    EXPECT_EQ((*o)["controlToken"], "x}y{");
}

TEST(TunnelOpening, ReadingStopsAtTheObjectsEnd) {
    const std::string text = R"({"token":"a"}{"more":"x"})";
    std::size_t used = 0;
    auto o = Read({test::Bytes(text)}, &used);
    ASSERT_TRUE(o);
    EXPECT_EQ(used, 13u);
}

TEST(TunnelOpening, Refusals) {
    const std::string tooLong = R"({"token":")" + std::string(1100, 'a') + R"("})";
    const std::string exactly = R"({"token":")" + std::string(1024 - 12, 'a') + R"("})";
    ASSERT_EQ(exactly.size(), 1024u);
    EXPECT_TRUE(Read({test::Bytes(exactly)}));
    EXPECT_FALSE(Read({test::Bytes(tooLong)}));
    EXPECT_FALSE(Read({test::Bytes("GET / HTTP/1.1\r\n")}));
    EXPECT_FALSE(Read({test::Bytes(R"({"token":1})")}));
    EXPECT_FALSE(Read({test::Bytes(R"({"token":"a",})")}));
    EXPECT_FALSE(Read({test::Bytes(R"({"token")")}));  // never ends: not done
    auto missing = ParseOpening("{}");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->contains("token"));
}

}  // namespace
}  // namespace qvhub::tunnel
