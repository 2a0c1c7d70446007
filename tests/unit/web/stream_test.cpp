#include <gtest/gtest.h>

#include "web/engine.h"

namespace qvhub::web {
namespace {

class NoBody : public BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

// Records what the engine would send.
class Recorder : public ReplyWriter {
  public:
    Status Begin(const Reply& reply, std::optional<std::uint64_t> length) override {
        status = reply.status;
        announced = length;
        return {};
    }
    Status Write(std::string_view bytes) override {
        if (failAfter && writes.size() == *failAfter) return Fail("peer gone");
        writes.emplace_back(bytes);
        return {};
    }
    int status = 0;
    std::optional<std::uint64_t> announced;
    std::vector<std::string> writes;
    std::optional<std::size_t> failAfter;
};

TEST(StreamedReply, SmallPiecesAreGatheredAndOrderIsKept) {
    Engine e;
    auto rec = std::make_shared<Recorder>();
    Context c(e, std::make_shared<NoBody>(), "/tmp", rec);
    ASSERT_TRUE(c.BeginStream(207));
    EXPECT_EQ(rec->status, 207);
    EXPECT_FALSE(rec->announced);
    EXPECT_FALSE(c.BeginStream(200)) << "a second head";

    std::string expected;
    auto put = [&](std::string bytes) {
        expected += bytes;
        ASSERT_TRUE(c.StreamWrite(bytes));
    };
    for (int i = 0; i < 100; ++i)
        put(std::string(1000, char('a' + i % 26)));  // gathered into 64 KiB writes
    put(std::string(300 * 1024, 'Z'));               // a large piece after buffered bytes
    put("end");
    std::string sent;
    for (const auto& w : rec->writes) {
        EXPECT_GE(w.size(), 64u * 1024) << "no tiny writes";
        sent += w;
    }
    EXPECT_LE(rec->writes.size(), 4u);
    sent += c.TakeStreamTail();
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(c.StreamFailed());
}

TEST(StreamedReply, AWriteErrorStopsTheStream) {
    Engine e;
    auto rec = std::make_shared<Recorder>();
    rec->failAfter = 1;
    Context c(e, std::make_shared<NoBody>(), "/tmp", rec);
    ASSERT_TRUE(c.BeginStream(200, 1 << 20));
    EXPECT_EQ(rec->announced, 1u << 20);
    const std::string big(128 * 1024, 'x');
    EXPECT_TRUE(c.StreamWrite(big));
    EXPECT_FALSE(c.StreamWrite(big));
    EXPECT_TRUE(c.StreamFailed());
    EXPECT_FALSE(c.StreamWrite("more")) << "a broken stream stays broken";
}

TEST(StreamedReply, WithoutEngineWriterTheBodyCollectsInTheReply) {
    Engine e;
    Context c(e, std::make_shared<NoBody>(), "/tmp");
    EXPECT_FALSE(c.StreamWrite("x")) << "no head yet";
    ASSERT_TRUE(c.BeginStream(207));
    ASSERT_TRUE(c.StreamWrite("<a/>"));
    ASSERT_TRUE(c.StreamWrite("<b/>"));
    EXPECT_EQ(c.reply.status, 207);
    EXPECT_EQ(c.reply.body, "<a/><b/>");
}

}  // namespace
}  // namespace qvhub::web
