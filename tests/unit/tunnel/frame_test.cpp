#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/split_feed.h"

namespace qvhub::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every payload a reader hands out for the given feeding; the error text when it stops.
struct Fed {
    std::vector<Bytes> payloads;
    std::string error;
};

Fed Feed(const test::Chunks& chunks) {
    Fed out;
    FrameReader reader;
    for (auto piece : chunks) {
        while (!piece.empty()) {
            auto used = reader.Put(piece);
            if (!used) {
                out.error = used.error().message;
                return out;
            }
            piece = piece.subspan(*used);
            if (reader.Done()) {
                out.payloads.emplace_back(reader.Payload().begin(), reader.Payload().end());
                reader.Next();
            }
        }
    }
    return out;
}

// Golden frames, byte for byte from the layout tables.
struct Golden {
    const char* name;
    Bytes frame;
};

std::vector<Golden> GoldenFrames() {
    std::vector<Golden> g;
    Bytes out;
    AppendPolicy(out, Policy{1048576, 2048, 5, 1073741824000ull, 4102416000, 10, 1, 100});
    g.push_back({"policy", out});
    out.clear();
    AppendMappingRequest(out, MappingRequest{true, 3, 0, StringIpToInt("10.0.0.1"), 8080, 1});
    g.push_back({"mapping request udp", out});
    out.clear();
    const Bytes hi{'h', 'i'};
    AppendDataToClient(out, false, 1, StringIpToInt("192.168.1.20"), 80, hi);
    g.push_back({"data to client", out});
    out.clear();
    AppendDataToServer(out, true, 0x102, hi);
    g.push_back({"data to server udp", out});
    out.clear();
    AppendClose(out, 7);
    g.push_back({"close", out});
    out.clear();
    AppendServerStatus(out, kStatusTokenError);
    g.push_back({"server status", out});
    out.clear();
    AppendMappingStatus(out, kMappingListening, 2, 10001);
    g.push_back({"mapping status", out});
    return g;
}

TEST(TunnelFrame, EncodersWriteTheTableLayouts) {
    const auto g = GoldenFrames();
    const std::vector<Bytes> want = {
        {0, 0, 0, 39, 10,                        // length, kind
         0, 0x10, 0, 0, 0, 0, 8, 0,              // upload, download
         0, 0, 0, 0, 0, 0, 0, 5,                 // used
         0, 0, 0, 0xfa, 0, 0, 0, 0,              // total
         0, 0, 0, 0, 0xf4, 0x85, 0xe6, 0x80,     // valid time
         0, 10, 0, 1, 0, 100},                   // mappings, connections, limit
        {0, 0, 0, 12, 43, 0, 3, 0, 0, 10, 0, 0, 1, 0x1f, 0x90, 1},
        {0, 0, 0, 11, 12, 0, 1, 192, 168, 1, 20, 0, 80, 'h', 'i'},
        {0, 0, 0, 5, 45, 1, 2, 'h', 'i'},
        {0, 0, 0, 3, 14, 0, 7},
        {0, 0, 0, 3, 15, 0, 11},
        {0, 0, 0, 7, 16, 0, 10, 0, 2, 0x27, 0x11},
    };
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].frame, want[i]) << g[i].name;
}

TEST(TunnelFrame, EveryMessageReadsBackThroughEverySplit) {
    Bytes stream;
    for (const auto& g : GoldenFrames()) stream.insert(stream.end(), g.frame.begin(), g.frame.end());
    for (const auto& feeding : test::EveryFeeding(stream, 0)) {
        const auto fed = Feed(feeding.chunks);
        ASSERT_TRUE(fed.error.empty()) << feeding.name;
        ASSERT_EQ(fed.payloads.size(), 7u) << feeding.name;
    }
    const auto fed = Feed({stream});
    const auto policy = std::get<Policy>(ParseMessage(fed.payloads[0]));
    EXPECT_EQ(policy, (Policy{1048576, 2048, 5, 1073741824000ull, 4102416000, 10, 1, 100}));
    const auto request = std::get<MappingRequest>(ParseMessage(fed.payloads[1]));
    EXPECT_EQ(request, (MappingRequest{true, 3, 0, StringIpToInt("10.0.0.1"), 8080, 1}));
    const auto data = std::get<DataToClient>(ParseMessage(fed.payloads[2]));
    EXPECT_FALSE(data.udp);
    EXPECT_EQ(data.key, 1);
    EXPECT_EQ(IpIntToString(data.targetIp), "192.168.1.20");
    EXPECT_EQ(data.targetPort, 80);
    EXPECT_EQ(std::string(data.data.begin(), data.data.end()), "hi");
    const auto back = std::get<DataToServer>(ParseMessage(fed.payloads[3]));
    EXPECT_TRUE(back.udp);
    EXPECT_EQ(back.key, 0x102);
    EXPECT_EQ(std::get<CloseKey>(ParseMessage(fed.payloads[4])).key, 7);
    EXPECT_EQ(std::get<ServerStatus>(ParseMessage(fed.payloads[5])).status, 11);
    const auto ms = std::get<MappingStatus>(ParseMessage(fed.payloads[6]));
    EXPECT_EQ(ms.status, 10);
    EXPECT_EQ(ms.id, 2);
    EXPECT_EQ(ms.port, 10001);
}

TEST(TunnelFrame, ThreeFramesInOneReadComeOutInOrder) {
    Bytes stream;
    for (std::uint16_t key : {1, 2, 3}) AppendClose(stream, key);
    const auto fed = Feed({stream});
    ASSERT_EQ(fed.payloads.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<CloseKey>(ParseMessage(fed.payloads[i])).key, i + 1);
}

TEST(TunnelFrame, BrokenLengthsEndTheStreamAtEverySplit) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes maxOk = {0, 0, 0x14, 0x09};  // 5129: the largest payload
    maxOk.push_back(12);
    maxOk.resize(4 + 5129);
    const std::vector<Case> broken = {
        {"length 0", {0, 0, 0, 0, 14, 0, 1}},
        {"length 5130", {0, 0, 0x14, 0x0a, 12}},
        {"length 2^32-1", {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : broken)
        for (const auto& feeding : test::EveryFeeding(c.stream))
            EXPECT_FALSE(Feed(feeding.chunks).error.empty()) << c.name << " " << feeding.name;
    const auto fed = Feed({maxOk});
    EXPECT_TRUE(fed.error.empty());
    ASSERT_EQ(fed.payloads.size(), 1u);
    EXPECT_EQ(std::get<DataToClient>(ParseMessage(fed.payloads[0])).data.size(), kChunk);
}

TEST(TunnelFrame, ShortPayloadsAreSizeErrorsOfTheirKind) {
    struct Case {
        std::uint8_t kind;
        std::size_t min;
    };
    for (const Case c : {Case{10, 39}, Case{11, 12}, Case{12, 9}, Case{13, 3}, Case{14, 3},
                         Case{15, 3}, Case{16, 7}}) {
        Bytes p(c.min - 1, 0);
        p[0] = c.kind;
        const auto m = ParseMessage(p);
        ASSERT_TRUE(std::holds_alternative<SizeError>(m)) << int(c.kind);
        EXPECT_EQ(std::get<SizeError>(m).kind, c.kind);
        EXPECT_EQ(std::get<SizeError>(m).count, c.min - 1);
        p.push_back(0);
        EXPECT_FALSE(std::holds_alternative<SizeError>(ParseMessage(p))) << int(c.kind);
    }
    // The local tunnel's request ends before the protocol byte.
    Bytes eleven(11, 0);
    eleven[0] = kMappingRequest;
    EXPECT_TRUE(std::holds_alternative<SizeError>(ParseMessage(eleven)));
    EXPECT_TRUE(std::holds_alternative<MappingRequest>(
        ParseMessage(eleven, kLocalMappingRequestMin)));
}

TEST(TunnelFrame, KindByteAndUdpFlag) {
    Bytes p(9, 0);
    p[0] = 0x2C;
    auto m = std::get<DataToClient>(ParseMessage(p));
    EXPECT_TRUE(m.udp);
    EXPECT_TRUE(m.data.empty());  // exactly 9 bytes: an empty datagram
    p[0] = 0x4C;
    EXPECT_FALSE(std::get<DataToClient>(ParseMessage(p)).udp);
    p[0] = 9;
    EXPECT_EQ(std::get<UnknownKind>(ParseMessage(p)).kind, 9);
    p[0] = 0x20 + 14;  // a close with the UDP flag is still a close
    EXPECT_EQ(std::get<CloseKey>(ParseMessage(p)).key, 0);
}

TEST(TunnelFrame, AddressTexts) {
    EXPECT_EQ(StringIpToInt("192.168.1.20"), 0xC0A80114u);
    EXPECT_EQ(IpIntToString(0xC0A80114u), "192.168.1.20");
    EXPECT_EQ(StringIpToInt("1.2.3.4.5"), 0x01020304u);
    EXPECT_EQ(StringIpToInt("example.com"), 0u);
    EXPECT_EQ(StringIpToInt(""), 0u);
}

TEST(TunnelFrame, LongDataIsCutToOneChunk) {
    Bytes out;
    const Bytes big(kChunk + 10, 'x');
    AppendDataToServer(out, false, 1, big);
    EXPECT_EQ(out.size(), 4 + 3 + kChunk);
}

TEST(TunnelFrame, DataFramesInPlaceMatchTheEncoders) {
    constexpr std::size_t kSlots = 3;
    Bytes data(kSlots * kChunk);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    for (const std::size_t n : {std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 9,
                                kSlots * kChunk}) {
        for (const bool toClient : {true, false}) {
            auto frames = toClient ? DataFrames::ToClient(false, 0x1234, StringIpToInt("10.1.2.3"), 8080, kSlots)
                                   : DataFrames::ToServer(true, 0x1234, kSlots);
            ASSERT_EQ(frames.Slots(), kSlots);
            for (std::size_t i = 0; i < kSlots; ++i) {
                auto slot = frames.Slot(i);
                ASSERT_EQ(slot.size(), kChunk);
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * kChunk), kChunk, slot.begin());
            }
            Bytes want;
            for (std::size_t at = 0; at < n; at += kChunk) {
                const auto piece = std::span(data).subspan(at, std::min(kChunk, n - at));
                if (toClient)
                    AppendDataToClient(want, false, 0x1234, StringIpToInt("10.1.2.3"), 8080, piece);
                else
                    AppendDataToServer(want, true, 0x1234, piece);
            }
            EXPECT_EQ(std::move(frames).Take(n), want) << n << (toClient ? " to client" : " to server");
        }
    }
}

// Feeds the stream as the readers do: runs of whole data frames first, the rest through the
// reader. Each event is "run <key> <data>" or "frame <payload size>".
std::vector<std::string> ReadAsTheReaders(const test::Chunks& chunks, std::uint8_t kind,
                                          std::size_t maxBytes) {
    std::vector<std::string> events;
    FrameReader reader;
    DataRun run;
    for (auto piece : chunks) {
        while (!piece.empty()) {
            if (TakeDataRun(reader, piece, kind, maxBytes, run)) {
                std::string text = "run " + std::to_string(run.key) + " ";
                std::size_t size = 0;
                for (auto d : run.data) {
                    text.append(d.begin(), d.end());
                    size += d.size();
                }
                EXPECT_EQ(size, run.size);
                events.push_back(text);
                piece = piece.subspan(run.used);
                continue;
            }
            auto used = reader.Put(piece);
            if (!used) return events;
            piece = piece.subspan(*used);
            if (!reader.Done()) continue;
            const auto m = ParseMessage(reader.Payload());
            if (const auto* d = std::get_if<DataToServer>(&m); d && !d->udp)  // a frame split by a read
                events.push_back("run " + std::to_string(d->key) + " " + std::string(d->data.begin(), d->data.end()));
            else
                events.push_back("frame " + std::to_string(reader.Payload().size()));
            reader.Next();
        }
    }
    return events;
}

// Joins neighbouring runs of one key: how a run is cut depends on where reads end, the bytes
// each target gets in order must not.
std::vector<std::string> JoinRuns(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (!out.empty() && e.starts_with("run ") && out.back().starts_with("run ")) {
            const auto head = e.substr(0, e.find(' ', 4) + 1);
            if (out.back().starts_with(head)) {
                out.back() += e.substr(head.size());
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

TEST(TunnelFrame, DataRunsKeepOrderAtEverySplit) {
    Bytes stream;
    const auto text = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    AppendDataToServer(stream, false, 1, text("alpha"));
    AppendDataToServer(stream, false, 1, text("beta"));
    AppendDataToServer(stream, false, 2, text("gamma"));
    AppendClose(stream, 1);
    AppendDataToServer(stream, true, 2, text("datagram"));  // UDP frames are never joined
    AppendDataToServer(stream, false, 2, text("delta"));
    AppendDataToClient(stream, false, 2, 0, 0, text("other kind"));
    AppendDataToServer(stream, false, 2, text(""));
    AppendDataToServer(stream, false, 2, text("eps"));
    const std::vector<std::string> want = {
        "run 1 alphabeta", "run 2 gamma", "frame 3", "frame 11", "run 2 delta", "frame 19", "run 2 eps",
    };
    EXPECT_EQ(ReadAsTheReaders({stream}, kDataToServer, 1 << 20), want);
    for (const auto& feeding : test::EveryFeeding(stream, 120))
        EXPECT_EQ(JoinRuns(ReadAsTheReaders(feeding.chunks, kDataToServer, 1 << 20)), want) << feeding.name;
    // A run stops once it holds maxBytes.
    const std::vector<std::string> small = {"run 1 alpha", "run 1 beta", "run 2 gamma"};
    const auto capped = ReadAsTheReaders({stream}, kDataToServer, 4);
    EXPECT_EQ(std::vector(capped.begin(), capped.begin() + 3), small);
}

TEST(TunnelFrame, DataRunsOfKindTwelveCarryTheFirstTarget) {
    Bytes stream;
    const Bytes a(kChunk, 'a'), b(10, 'b');
    AppendDataToClient(stream, false, 9, StringIpToInt("10.0.0.7"), 22, a);
    AppendDataToClient(stream, false, 9, StringIpToInt("10.0.0.8"), 23, b);
    FrameReader reader;
    DataRun run;
    ASSERT_TRUE(TakeDataRun(reader, stream, kDataToClient, 1 << 20, run));
    EXPECT_EQ(run.key, 9);
    EXPECT_EQ(IpIntToString(run.targetIp), "10.0.0.7");
    EXPECT_EQ(run.targetPort, 22);
    EXPECT_EQ(run.size, kChunk + 10);
    EXPECT_EQ(run.used, stream.size());
    EXPECT_FALSE(TakeDataRun(reader, stream, kDataToServer, 1 << 20, run));
    // A broken length is left to the reader, which reports it.
    const Bytes broken = {0, 0, 0x14, 0x0a, 12};
    EXPECT_FALSE(TakeDataRun(reader, broken, kDataToClient, 1 << 20, run));
    EXPECT_FALSE(reader.Put(broken));
}

}  // namespace
}  // namespace qvhub::tunnel
