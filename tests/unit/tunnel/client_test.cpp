// The tunnel client's connections against a relay scripted in the test, on loopback, with
// the tick on a fake clock.

#include "tunnel/client.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/tunnel_retry.h"
#include "support/loopback.h"

namespace qvhub::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace test;

void SendAll(const Fd& s, const Bytes& b) {
    ASSERT_EQ(::send(s.fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// The relay's side of one tunnel connection.
struct Relay {
    Fd conn;
    FrameReader reader;
    Bytes pending;

    // The next frame's payload; empty at the end of the stream or after the wait.
    Bytes Frame(std::chrono::milliseconds wait = 5s) {
        for (;;) {
            while (!pending.empty()) {
                auto used = reader.Put(pending);
                EXPECT_TRUE(used.has_value());
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(*used));
                if (reader.Done()) {
                    Bytes p(reader.Payload().begin(), reader.Payload().end());
                    reader.Next();
                    return p;
                }
            }
            pending = ReadSome(conn, 1, wait);
            if (pending.empty()) return {};
        }
    }
    void Send(const Bytes& frame) { SendAll(conn, frame); }
};

class FakeStore final : public ClientStore {
  public:
    Status Save(const core::TunnelClient&) override { return {}; }
};

const Bytes kHello{'h', 'i'};

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Bytes PolicyFrame() {
    Bytes f;
    AppendPolicy(f, Policy{0, 0, 0, 0, 0, 0, 1, 0});
    return f;
}

core::TunnelMappingPort Mapping(std::uint16_t id, const std::string& name, std::uint16_t port,
                                bool udp = false) {
    core::TunnelMappingPort m;
    m.ID = id;
    m.Name = name;
    m.TargetIP = "127.0.0.1";
    m.TargetPort = port;
    m.Protocol = udp ? 1 : 0;
    m.Switch = true;
    return m;
}

struct ClientTest : ::testing::Test {
    ClientTest() {
        listener = Listen(relayPort);
        io = std::thread([this] { ctx.run(); });
    }
    ~ClientTest() override {
        client.reset();
        work.reset();
        ctx.stop();
        io.join();
    }
    void Start(std::vector<core::TunnelMappingPort> mappings, std::string token = "good",
               TunnelTimings timings = {}) {
        core::TunnelClient r;
        r.Index = 1;
        r.Switch = true;
        r.Token = std::move(token);
        for (auto& m : mappings) r.TunnelMappingPort.push_back(m);
        client = std::make_unique<TunnelClientService>(
            ctx, clock, timings, store, retry,
            [this] { return RelayChoice{selected, "relay", "127.0.0.1", relayPort, ""}; },
            [](const std::string& host) { return host; });
        client->InitClient(r);
    }
    // n ticks of the fake clock, each waited for.
    void Tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(clock.WaitForSleepers(1));
            const auto before = client->Ticks();
            clock.Advance(1s);
            ASSERT_TRUE(WaitUntil([&] { return client->Ticks() > before; }));
        }
    }
    std::string Status() const { return client->core().View().statusText; }
    std::string MappingStatus(std::size_t i) const {
        return client->core().Record().TunnelMappingPort[i].Status;
    }
    // Keys 7 (to `stuckPort`) and 8 (to `targetPort`), each opened with a "hi".
    Relay AdmitWithTwoKeys(std::uint16_t stuckPort, std::uint16_t targetPort, TunnelTimings timings) {
        Start({Mapping(1, "stuck", stuckPort), Mapping(2, "web", targetPort)}, "good", timings);
        Tick();
        auto relay = Admit();
        relay.Send(PolicyFrame());
        Bytes first;
        AppendDataToClient(first, false, 7, 0x7f000001, stuckPort, kHello);
        AppendDataToClient(first, false, 8, 0x7f000001, targetPort, kHello);
        SendAll(relay.conn, first);
        return relay;
    }
    Relay Admit() {
        auto c = Accept(listener, 5s);
        EXPECT_TRUE(c.has_value());
        Relay r;
        r.conn = std::move(*c);
        const auto opening = ReadSome(r.conn, 16, 5s);
        EXPECT_EQ(std::string(opening.begin(), opening.end()), R"({"token":"good"})");
        return r;
    }

    boost::asio::io_context ctx{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(ctx)};
    std::thread io;
    platform::FakeClock clock;
    FakeStore store;
    std::atomic<int> retry{relay::kTunnelRetryNow};
    std::atomic<bool> selected{true};
    std::uint16_t relayPort = 0;
    Fd listener;
    std::unique_ptr<TunnelClientService> client;
};

TEST_F(ClientTest, ConnectsAsksForMappingsAndShowsTheirPorts) {
    selected = false;
    Start({Mapping(3, "web", 8080)});
    Tick();
    EXPECT_EQ(Status(), "未选择服务器");
    EXPECT_FALSE(listener.Ready(100ms));
    selected = true;
    retry = relay::kTunnelRetryNow;  // what a selection does
    Tick();
    auto relay = Admit();
    EXPECT_EQ(Status(), "尝试与服务端建立连接");
    relay.Send(PolicyFrame());
    ASSERT_TRUE(WaitUntil([&] { return Status() == "连接服务端成功"; }));
    Tick();  // the acceptance makes the next tick ask for the mappings
    const auto request = ParseMessage(relay.Frame());
    ASSERT_TRUE(std::holds_alternative<MappingRequest>(request));
    EXPECT_EQ(std::get<MappingRequest>(request), (MappingRequest{false, 3, 0, 0x7f000001, 8080, 0}));
    Bytes f;
    AppendMappingStatus(f, kMappingListening, 3, 23456);
    relay.Send(f);
    ASSERT_TRUE(WaitUntil([&] { return MappingStatus(0) == "映射成功(端口号为:23456)"; }));
    EXPECT_EQ(client->core().Record().TunnelMappingPort[0].RealPort, 23456);
    relay.conn.Reset();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "与服务端连接已断开"; }));
    EXPECT_EQ(MappingStatus(0), "与服务端连接已断开");
}

TEST_F(ClientTest, WrongTokenWaitsThirtyOneTicks) {
    Start({Mapping(1, "web", 8080)});
    Tick();
    {
        auto relay = Admit();
        Bytes f;
        AppendServerStatus(f, kStatusTokenError);
        relay.Send(f);
        EXPECT_TRUE(relay.Frame().empty());  // the client closes the connection
    }
    ASSERT_TRUE(WaitUntil([&] { return MappingStatus(0) == "密钥错误"; }));
    EXPECT_EQ(Status(), "密钥错误");
    Tick(30);
    EXPECT_FALSE(listener.Ready(100ms));
    Tick();
    Admit();
}

TEST_F(ClientTest, TargetsOnlyOfSwitchedOnMappingsAndTheirEndsReported) {
    std::uint16_t targetPort = 0, strayPort = 0, deadPort = 0;
    Fd target = Listen(targetPort), stray = Listen(strayPort);
    { Fd dead = Listen(deadPort); }  // a port nobody listens on
    Start({Mapping(1, "web", targetPort), Mapping(2, "dead", deadPort)});
    Tick();
    auto relay = Admit();
    relay.Send(PolicyFrame());
    const Bytes hello{'h', 'i'};
    Bytes f;
    AppendDataToClient(f, false, 7, 0x7f000001, strayPort, hello);
    relay.Send(f);
    f.clear();
    AppendDataToClient(f, false, 8, 0x7f000001, targetPort, hello);
    relay.Send(f);
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(ReadSome(*conn, 2), hello);
    EXPECT_FALSE(stray.Ready(200ms));  // no switched-on mapping has it: nothing dialled

    SendAll(*conn, Bytes{'o', 'k'});
    conn->Reset();  // an answer that ends by closing
    auto payload = relay.Frame();  // the message's spans point into it
    auto m = ParseMessage(payload);
    ASSERT_TRUE(std::holds_alternative<DataToServer>(m));
    EXPECT_EQ(std::get<DataToServer>(m).key, 8);
    EXPECT_EQ(Bytes(std::get<DataToServer>(m).data.begin(), std::get<DataToServer>(m).data.end()),
              (Bytes{'o', 'k'}));
    payload = relay.Frame();
    m = ParseMessage(payload);
    ASSERT_TRUE(std::holds_alternative<CloseKey>(m));
    EXPECT_EQ(std::get<CloseKey>(m).key, 8);

    f.clear();
    AppendDataToClient(f, false, 9, 0x7f000001, deadPort, hello);
    relay.Send(f);
    payload = relay.Frame();
    m = ParseMessage(payload);
    ASSERT_TRUE(std::holds_alternative<CloseKey>(m));  // the target cannot be reached
    EXPECT_EQ(std::get<CloseKey>(m).key, 9);
}

TEST_F(ClientTest, ATargetThatResetsNeverStallsTheOtherKeys) {
    std::uint16_t targetPort = 0;
    Fd target = Listen(targetPort);
    Start({Mapping(1, "web", targetPort)});
    Tick();
    auto relay = Admit();
    relay.Send(PolicyFrame());
    const Bytes chunk(5120, 'x');
    Bytes f;
    AppendDataToClient(f, false, 8, 0x7f000001, targetPort, chunk);
    relay.Send(f);
    {
        auto conn = Accept(target, 5s);
        ASSERT_TRUE(conn.has_value());
        const linger reset{1, 0};
        ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }  // closed with a reset and unread data
    // More frames for the dead key than its queue holds, then a new key.
    for (int i = 0; i < 64; ++i) relay.Send(f);
    f.clear();
    AppendDataToClient(f, false, 9, 0x7f000001, targetPort, Bytes{'h', 'i'});
    relay.Send(f);
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(ReadSome(*conn, 2), (Bytes{'h', 'i'}));
}

TEST_F(ClientTest, BulkDataKeepsItsOrderBothWays) {
    std::uint16_t targetPort = 0;
    Fd target = Listen(targetPort);
    Start({Mapping(1, "web", targetPort)});
    Tick();
    auto relay = Admit();
    relay.Send(PolicyFrame());
    Bytes up(300000), down(300000);
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<std::uint8_t>(i % 251);
        down[i] = static_cast<std::uint8_t>(i % 241);
    }
    Bytes frames;
    for (std::size_t at = 0; at < up.size(); at += kChunk)
        AppendDataToClient(frames, false, 8, 0x7f000001, targetPort,
                           std::span(up).subspan(at, std::min(kChunk, up.size() - at)));
    // The first frame opens the target; the rest arrive in pieces that cut frames anywhere.
    const std::size_t first = 4 + 9 + kChunk;
    relay.Send(Bytes(frames.begin(), frames.begin() + first));
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    std::thread sender([&] {
        for (std::size_t at = first; at < frames.size(); at += 7777)
            SendAll(relay.conn, Bytes(frames.begin() + static_cast<long>(at),
                                      frames.begin() + static_cast<long>(std::min(at + 7777, frames.size()))));
        SendAll(*conn, down);
    });
    EXPECT_EQ(ReadSome(*conn, up.size()), up);
    Bytes back;
    while (back.size() < down.size()) {
        const auto payload = relay.Frame();
        if (payload.empty()) break;
        const auto m = ParseMessage(payload);
        const auto* d = std::get_if<DataToServer>(&m);
        if (!d) break;
        EXPECT_EQ(d->key, 8);
        EXPECT_LE(d->data.size(), kChunk);
        back.insert(back.end(), d->data.begin(), d->data.end());
    }
    sender.join();
    EXPECT_EQ(back, down);
}

TEST_F(ClientTest, ADialStillUnderWayNeverHoldsUpOtherKeys) {
    // A listener whose accept queue is full: SYNs to it go unanswered and a dial hangs.
    std::uint16_t stuckPort = 0, targetPort = 0;
    Fd stuck = Listen(stuckPort, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(stuckPort);
    std::vector<Fd> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Fd target = Listen(targetPort);
    TunnelTimings timings;
    timings.targetDialTimeout = 6s;
    // Far more than the reads hold at once for a key that opens at once, with a frame for
    // the hung key in every read's worth: none of them may keep its read waiting.
    // The good key's own dial ends first (its queue while dialled is small, and a loaded
    // machine may take a while to connect even to loopback); the hung one never ends.
    auto relay = AdmitWithTwoKeys(stuckPort, targetPort, timings);
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(ReadSome(*conn, kHello.size(), 4s), kHello);
    const Bytes up = Counting(4 * 1024 * 1024, 253);
    Bytes frames;
    for (std::size_t at = 0, i = 0; at < up.size(); at += kChunk, ++i) {
        if (i % 40 == 0) AppendDataToClient(frames, false, 7, 0x7f000001, stuckPort, kHello);
        AppendDataToClient(frames, false, 8, 0x7f000001, targetPort,
                           std::span(up).subspan(at, std::min(kChunk, up.size() - at)));
    }
    std::thread sender([&] { SendAll(relay.conn, frames); });
    EXPECT_EQ(ReadSome(*conn, up.size(), 4s), up);  // well before the hung dial's limit
    sender.join();
    // The hung key's queue overflowed: it gave up and reported its key.
    const auto payload = relay.Frame(5s);
    const auto m = ParseMessage(payload);
    ASSERT_TRUE(std::holds_alternative<CloseKey>(m));
    EXPECT_EQ(std::get<CloseKey>(m).key, 7);
}

TEST_F(ClientTest, ATargetThatReadsSlowlyButSteadilyIsNotCut) {
    std::uint16_t targetPort = 0;
    Fd target = Listen(targetPort);
    const int small = 64 * 1024;  // so its socket buffers little beyond its queue
    ::setsockopt(target.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Start({Mapping(1, "web", targetPort)});
    Tick();
    auto relay = Admit();
    relay.Send(PolicyFrame());
    // Twice the target's own queue, sent far faster than it reads: a busy machine's target
    // that waits for a CPU now and then. Its queue fills again and again but always drains.
    const Bytes up = Counting(16 * 1024 * 1024, 251);
    Bytes frames;
    frames.reserve(up.size() + 13 * (up.size() / kChunk + 1));  // each append reserves only its own
    for (std::size_t at = 0; at < up.size(); at += kChunk)
        AppendDataToClient(frames, false, 8, 0x7f000001, targetPort,
                           std::span(up).subspan(at, std::min(kChunk, up.size() - at)));
    std::thread sender([&] { SendAll(relay.conn, frames); });
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    Bytes got;
    while (got.size() < up.size()) {
        const auto part = ReadSome(*conn, std::min<std::size_t>(768 * 1024, up.size() - got.size()), 10s);
        if (part.empty()) break;  // cut
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::sleep_for(200ms);
    }
    sender.join();
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(got == up);
    EXPECT_FALSE(relay.conn.Ready(200ms));  // no report of its end
}

TEST_F(ClientTest, ATargetThatStopsReadingHoldsNoReadBlock) {
    std::uint16_t stuckPort = 0, targetPort = 0;
    Fd stuckListener = Listen(stuckPort);
    const int small = 4096;  // inherited by the accepted socket: it fills at once
    ::setsockopt(stuckListener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Fd target = Listen(targetPort);
    TunnelTimings timings;
    timings.visitorWriteLimit = 60s;  // far beyond the waits below: the stuck write never ends
    timings.targetOverflowGrace = 300ms;  // what ends it: its queue stays full
    auto relay = AdmitWithTwoKeys(stuckPort, targetPort, timings);
    auto stuck = Accept(stuckListener, 5s);  // accepted, never read
    ASSERT_TRUE(stuck.has_value());
    auto conn = Accept(target, 5s);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(ReadSome(*conn, kHello.size(), 4s), kHello);
    // The stuck key's frames fill its socket and then its queue; the other key's, between
    // them in every read, must all arrive meanwhile. Its frames held in read blocks would
    // stop the reader once the link's few blocks were taken.
    const Bytes up = Counting(2 * 1024 * 1024, 253);
    Bytes filler;
    AppendDataToClient(filler, false, 7, 0x7f000001, stuckPort, Bytes(kChunk, 's'));
    Bytes frames;
    frames.reserve(9 * filler.size() * (up.size() / kChunk + 1));
    for (std::size_t at = 0; at < up.size(); at += kChunk) {
        for (int i = 0; i < 8; ++i) frames.insert(frames.end(), filler.begin(), filler.end());
        AppendDataToClient(frames, false, 8, 0x7f000001, targetPort,
                           std::span(up).subspan(at, std::min(kChunk, up.size() - at)));
    }
    std::thread sender([&] { SendAll(relay.conn, frames); });
    EXPECT_EQ(ReadSome(*conn, up.size(), 20s), up);
    sender.join();
    // 16 MiB for the stuck key: more than its socket and its own queue take, so it gave up.
    const auto payload = relay.Frame(10s);
    const auto m = ParseMessage(payload);
    ASSERT_TRUE(std::holds_alternative<CloseKey>(m));
    EXPECT_EQ(std::get<CloseKey>(m).key, 7);
}

}  // namespace
}  // namespace qvhub::tunnel
