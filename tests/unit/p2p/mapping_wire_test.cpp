#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/mapping_wire.h"
#include "tunnel/frame.h"

namespace qvhub::p2p {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// The payload of the one frame in `frame` (its 4-byte length checked).
std::span<const std::uint8_t> PayloadOf(const std::vector<std::uint8_t>& frame) {
    const auto n = static_cast<std::size_t>(frame[0] << 24 | frame[1] << 16 | frame[2] << 8 | frame[3]);
    EXPECT_EQ(n + 4, frame.size());
    return std::span(frame).subspan(4);
}

TEST(MappingWire, FramesKeepTheTunnelLayoutsUnderTheirOwnKinds) {
    const std::vector<std::uint8_t> data = {'h', 'i'};
    std::vector<std::uint8_t> open, udpOpen, back, udpBack, close, gone;
    AppendOpenData(open, false, 0x0102, tunnel::StringIpToInt("10.1.2.3"), 80, data);
    AppendOpenData(udpOpen, true, 7, 0, 53, {});
    AppendDataBack(back, false, 0xfffe, data);
    AppendDataBack(udpBack, true, 9, data);
    AppendIdFrame(close, kMappingClose, 0x0a0b);
    AppendIdFrame(gone, kMappingTargetClosed, 3);
    EXPECT_EQ(open, Bytes({0, 0, 0, 11, 0x06, 1, 2, 10, 1, 2, 3, 0, 80, 'h', 'i'}));
    EXPECT_EQ(udpOpen, Bytes({0, 0, 0, 9, 0x26, 0, 7, 0, 0, 0, 0, 0, 53}));
    EXPECT_EQ(back, Bytes({0, 0, 0, 5, 0x05, 0xff, 0xfe, 'h', 'i'}));
    EXPECT_EQ(udpBack, Bytes({0, 0, 0, 5, 0x25, 0, 9, 'h', 'i'}));
    EXPECT_EQ(close, Bytes({0, 0, 0, 5, 0x04, 0x0a, 0x0b, 0, 0}));
    EXPECT_EQ(gone, Bytes({0, 0, 0, 5, 0x07, 0, 3, 0, 0}));

    const auto f = ParseMappingFrame(PayloadOf(open));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kMappingOpenData);
    EXPECT_FALSE(f->udp);
    EXPECT_EQ(f->id, 0x0102);
    EXPECT_EQ(tunnel::IpIntToString(f->targetIp), "10.1.2.3");
    EXPECT_EQ(f->targetPort, 80);
    EXPECT_EQ(std::string(f->data.begin(), f->data.end()), "hi");
    const auto b = ParseMappingFrame(PayloadOf(udpBack));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind, kMappingDataBack);
    EXPECT_TRUE(b->udp);
    EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "hi");
}

TEST(MappingWire, ShortFramesAreRefusedAndUnknownKindsPassed) {
    struct Case {
        std::vector<std::uint8_t> payload;
        bool parsed;
        int kind;
    };
    const Case cases[] = {
        {{}, false, 0},
        {{0x04, 0}, false, 0},
        {{0x04, 0, 1}, true, 4},  // the two zero bytes are not required
        {{0x05, 0}, false, 0},
        {{0x05, 0, 1}, true, 5},
        {{0x06, 0, 1, 10, 0, 0, 1, 0}, false, 0},
        {{0x06, 0, 1, 10, 0, 0, 1, 0, 80}, true, 6},
        {{0x07, 0}, false, 0},
        {{0x09}, true, 9},  // an old or newer peer's kind: the caller skips it
        {{0x0c, 1, 2, 3}, true, 12},
    };
    for (const auto& c : cases) {
        const auto f = ParseMappingFrame(c.payload);
        EXPECT_EQ(f.has_value(), c.parsed) << c.payload.size();
        if (f) {
            EXPECT_EQ(f->kind, c.kind);
        }
    }
}

TEST(MappingWire, DataIsCutAtOneChunk) {
    const std::vector<std::uint8_t> data(tunnel::kChunk + 10, 'x');
    std::vector<std::uint8_t> frame;
    AppendOpenData(frame, false, 1, 0, 1, data);
    EXPECT_EQ(frame.size(), 4 + 9 + tunnel::kChunk);
}

TEST(MappingWire, RunsTakeWholeStreamFramesOfOneKindAndId) {
    const std::vector<std::uint8_t> data = {'a', 'b', 'c'};
    const auto ip = tunnel::StringIpToInt("127.0.0.1");
    const auto open = [&](std::uint16_t id) {
        std::vector<std::uint8_t> f;
        AppendOpenData(f, false, id, ip, 80, data);
        return f;
    };
    const auto back = [&](std::uint16_t id, bool udp = false) {
        std::vector<std::uint8_t> f;
        AppendDataBack(f, udp, id, data);
        return f;
    };
    const auto close = [](std::uint16_t id) {
        std::vector<std::uint8_t> f;
        AppendIdFrame(f, kMappingClose, id);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> frames;
        std::size_t cut;  // bytes dropped from the end of the input
        std::size_t taken;  // frames in the run (0: none)
    };
    const Case cases[] = {
        {"one kind, one id", {open(1), open(1), open(1)}, 0, 3},
        {"another id ends it", {open(1), open(2), open(1)}, 0, 1},
        {"another kind ends it", {back(1), open(1)}, 0, 1},
        {"a close frame ends it", {back(3), back(3), close(3), back(3)}, 0, 2},
        {"UDP is never taken", {back(1, true), back(1)}, 0, 0},
        {"a control frame first", {close(1), back(1)}, 0, 0},
        {"a partial last frame stays", {back(4), back(4)}, 1, 1},
        {"a partial first frame", {back(4)}, 1, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> in;
        for (const auto& f : c.frames) in.insert(in.end(), f.begin(), f.end());
        in.resize(in.size() - c.cut);
        tunnel::FrameReader reader;
        MappingRun run;
        EXPECT_EQ(TakeMappingRun(reader, in, 1 << 20, run), c.taken > 0) << c.what;
        if (c.taken == 0) continue;
        EXPECT_EQ(run.data.size(), c.taken) << c.what;
        EXPECT_EQ(run.size, c.taken * data.size()) << c.what;
        std::size_t used = 0;
        for (std::size_t i = 0; i < c.taken; ++i) used += c.frames[i].size();
        EXPECT_EQ(run.used, used) << c.what;
        for (auto d : run.data) EXPECT_EQ(std::string(d.begin(), d.end()), "abc") << c.what;
    }
    // The first frame's target comes along with kind 6; a reader inside a frame takes none.
    auto in = open(9);
    tunnel::FrameReader reader;
    MappingRun run;
    ASSERT_TRUE(TakeMappingRun(reader, in, 1 << 20, run));
    EXPECT_EQ(run.kind, kMappingOpenData);
    EXPECT_EQ(run.id, 9);
    EXPECT_EQ(run.targetIp, ip);
    EXPECT_EQ(run.targetPort, 80);
    ASSERT_TRUE(reader.Put(std::span(in).first(6)));
    EXPECT_FALSE(TakeMappingRun(reader, in, 1 << 20, run));
}

}  // namespace
}  // namespace qvhub::p2p
