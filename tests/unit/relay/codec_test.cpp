#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/frame.h"
#include "relay/line_reader.h"
#include "relay/messages.h"
#include "support/split_feed.h"

namespace qvhub::relay {
namespace {

using test::Bytes;
using test::EveryFeeding;

std::string Frame(const std::string& payload) {
    std::vector<std::uint8_t> out;
    AppendFrame(out, Bytes(payload));
    return {out.begin(), out.end()};
}

// What a work connection's reader sees: one login line, then frames.
struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::string> frames;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// takeWhole: frames whole in a chunk are taken in place, as the pipe does.
Outcome Feed(const test::Chunks& chunks, std::size_t maxLine = kMaxControlLine,
            std::size_t maxFrame = kMaxFramePayload, bool takeWhole = false) {
    LineReader lines(maxLine);
    FrameDecoder frames(maxFrame);
    Outcome o;
    bool inLine = true;
    for (auto rest : chunks) {
        while (!rest.empty()) {
            if (!inLine && takeWhole) {
                auto whole = frames.TakeWhole(rest);
                if (!whole) {
                    o.error = whole.error().message;
                    return o;
                }
                if (*whole) {
                    auto p = (*whole)->payload;
                    EXPECT_EQ(p.data(), rest.data() + 4);
                    o.frames.emplace_back(p.begin(), p.end());
                    rest = rest.subspan((*whole)->used);
                    continue;
                }
            }
            auto used = inLine ? lines.Put(rest) : frames.Put(rest);
            if (!used) {
                o.error = used.error().message;
                return o;
            }
            EXPECT_GT(*used, 0u);
            rest = rest.subspan(*used);
            if (inLine && lines.Done()) {
                o.lines.push_back(lines.Take());
                inLine = false;
            } else if (!inLine && frames.Done()) {
                auto p = frames.Payload();
                o.frames.emplace_back(p.begin(), p.end());
                frames.Next();
            }
        }
    }
    return o;
}

TEST(LineAndFrame, SameResultHoweverTheBytesArrive) {
    const std::string login = R"({"type":1,"proxy_name":"web"})" "\n";
    struct Case {
        const char* name;
        std::string input;
        Outcome want;
    } cases[] = {
        {"line, then two frames", login + Frame("hello") + Frame(std::string(300, 'x')),
         {{login}, {"hello", std::string(300, 'x')}, ""}},
        {"empty frame between", login + Frame("a") + Frame("") + Frame("b"),
         {{login}, {"a", "", "b"}, ""}},
        {"line only, partial frame behind", login + Frame("abc").substr(0, 5), {{login}, {}, ""}},
        {"no newline yet", "abc", {{}, {}, ""}},
    };
    for (const auto& c : cases) {
        for (const auto& f : EveryFeeding(Bytes(c.input), 120)) {
            EXPECT_EQ(Feed(f.chunks), c.want) << c.name << ", " << f.name;
            EXPECT_EQ(Feed(f.chunks, kMaxControlLine, kMaxFramePayload, true), c.want)
                << c.name << ", in place, " << f.name;
        }
    }
}

TEST(LineAndFrame, LimitsEndTheStream) {
    // A line may hold the limit and its newline, no more.
    const std::string ok(16, 'a'), fits = ok + "\n", over = ok + "a\n";
    for (const auto& f : EveryFeeding(Bytes(fits)))
        EXPECT_EQ(Feed(f.chunks, 16).lines, std::vector<std::string>{fits}) << f.name;
    for (const auto& f : EveryFeeding(Bytes(over)))
        EXPECT_EQ(Feed(f.chunks, 16).error, "control line longer than 16 bytes") << f.name;

    // A length field above the limit fails before any payload is buffered.
    const std::string big = "\n" + std::string("\x00\x01\x00\x01", 4);
    for (bool inPlace : {false, true}) {
        for (const auto& f : EveryFeeding(Bytes(big)))
            EXPECT_EQ(Feed(f.chunks, kMaxControlLine, kMaxFramePayload, inPlace).error,
                      "frame length 65537 above 65536")
                << f.name;
        const std::string huge = "\n" + std::string("\xff\xff\xff\xff", 4);
        EXPECT_EQ(Feed({Bytes(huge)}, kMaxControlLine, kMaxFramePayload, inPlace).error,
                  "frame length 4294967295 above 65536");
        const std::string exact =
            "\n" + std::string("\x00\x01\x00\x00", 4) + std::string(65536, 'z');
        EXPECT_EQ(Feed({Bytes(exact)}, kMaxControlLine, kMaxFramePayload, inPlace).frames.size(),
                  1u);
    }
}

TEST(Frame, LengthIsBigEndian) {
    EXPECT_EQ(Frame("abc"), std::string("\x00\x00\x00\x03" "abc", 7));
    EXPECT_EQ(Frame(std::string(5120, 'q')).substr(0, 4), std::string("\x00\x00\x14\x00", 4));
}

TEST(Messages, LinesAreByteEqualToFixtures) {
    ChannelResquest login{0, "web", "0808c5cf99bab9920b48aa40ccf6d647", true, false, "tcp", 0,
                          1700000000};
    EXPECT_EQ(ToJson(login),
              R"({"type":0,"proxy_name":"web","auth_key":"0808c5cf99bab9920b48aa40ccf6d647",)"
              R"("use_encryption":true,"use_gzip":false,"proxy_type":"tcp","mapping_port":0,)"
              R"("timestamp":1700000000})");
    EXPECT_EQ(ToJson(ChannelResquest{4, "", "", false, false, "", 0, 0}),
              R"({"type":4,"proxy_name":"","auth_key":"","use_encryption":false,)"
              R"("use_gzip":false,"proxy_type":"","mapping_port":0,"timestamp":0})");
    EXPECT_EQ(ToJson(ChannelResponse{3, 2, "mappingport:80 already in use", 80}),
              R"({"type":3,"code":2,"msg":"mappingport:80 already in use","port":80})");
    EXPECT_EQ(ToJson(ChannelResponse{5, 0, "", 0}), R"({"type":5,"code":0,"msg":"","port":0})");
    EXPECT_EQ(ToJson(ChannelResponse{3, 0, "a\"b\\c\n\x01", 1}),
              R"({"type":3,"code":0,"msg":"a\"b\\c\n\u0001","port":1})");
}

TEST(Messages, ReadByNameUnknownKeysIgnored) {
    ChannelResquest login{0, "web", "k", true, true, "tcp", 10001, 5};
    EXPECT_EQ(ParseRequest(ToJson(login) + "\n"), login);
    auto r = ParseRequest(R"({"timestamp":5,"extra":[1,{"a":2}],"type":1,"proxy_name":"n",)"
                          R"("mapping_port":7,"auth_key":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ChannelResquest{1, "n", "", false, false, "", 7, 5}));
    auto resp = ParseResponse(R"({"port":9,"msg":"m","code":4,"type":3,"x":true})");
    ASSERT_TRUE(resp);
    EXPECT_EQ(*resp, (ChannelResponse{3, 4, "m", 9}));

    for (const char* bad : {"", "not json", "[1]", R"({"type":"0"})", R"({"use_gzip":1})",
                            R"({"proxy_name":5})", R"({"mapping_port":1.5})",
                            R"({"timestamp":18446744073709551615})"})
        EXPECT_FALSE(ParseRequest(bad)) << bad;
}

TEST(Messages, LoginKeyAndRedaction) {
    // printf 'web8080abcdefgh1700000000' | md5sum
    EXPECT_EQ(LoginKey("web8080", "abcdefgh", 1700000000), "0808c5cf99bab9920b48aa40ccf6d647");
    EXPECT_TRUE(LoginKeyMatches("0808c5cf99bab9920b48aa40ccf6d647",
                                "0808c5cf99bab9920b48aa40ccf6d647"));
    EXPECT_FALSE(LoginKeyMatches("0808c5cf99bab9920b48aa40ccf6d647",
                                 "0808c5cf99bab9920b48aa40ccf6d648"));
    EXPECT_FALSE(LoginKeyMatches("0808c5cf99bab9920b48aa40ccf6d647", ""));

    EXPECT_EQ(RedactLine(R"({"type":0,"auth_key":"secret","x":1})"),
              R"({"type":0,"auth_key":"***","x":1})");
    EXPECT_EQ(RedactLine(R"({"auth_key" : "se\"cret"})"), R"({"auth_key" : "***"})");
    EXPECT_EQ(RedactLine(R"({"auth_key":"open)"), R"({"auth_key":"***)");
    EXPECT_EQ(RedactLine(R"({"auth_key":5})"), R"({"auth_key":5})");
    EXPECT_EQ(RedactLine("no key"), "no key");
}

}  // namespace
}  // namespace qvhub::relay
