// The connecting side of a data channel against targets on loopback: frames are handed to
// it as the link's reader does, one after another, and what it sends back is read from the
// channel's other end.

#include "p2p/data_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "p2p/mapping_wire.h"
#include "support/loopback.h"
#include "tunnel/frame.h"

namespace qvhub::p2p {
namespace {

using namespace std::chrono_literals;
using namespace test;
using tcp = boost::asio::ip::tcp;

// A listener whose accepted sockets buffer about `rcvbuf` bytes (0: the default).
Fd ListenBuffered(std::uint16_t& port, int rcvbuf) {
    Fd s = Listen(port);
    if (rcvbuf) ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // inherited
    return s;
}

// One kind-6 frame's payload, as the link's reader hands it on.
Bytes OpenData(std::uint16_t id, std::uint16_t port, std::span<const std::uint8_t> data) {
    Bytes frame;
    AppendOpenData(frame, false, id, 0x7f000001, port, data);
    tunnel::FrameReader reader;
    const auto used = reader.Put(frame);
    EXPECT_TRUE(used && reader.Done());
    return Bytes(reader.Payload().begin(), reader.Payload().end());
}

struct DataChannelTest : ::testing::Test {
    DataChannelTest() { io = std::thread([this] { ctx.run(); }); }
    ~DataChannelTest() override {
        std::promise<void> closed;
        boost::asio::post(ctx, [&] {
            if (channel) channel->Close();
            closed.set_value();
        });
        closed.get_future().wait();
        work.reset();
        channel.reset();
        ctx.stop();
        io.join();
    }
    // The channel attached to a loopback connection whose other end is `peer`.
    void Open(ChannelLimits limits) {
        std::uint16_t port = 0;
        Fd listener = Listen(port);
        auto socket = std::make_shared<tcp::socket>(ctx);
        socket->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        peer = std::move(*Accept(listener, 5s));
        channel = std::make_shared<DataChannel>(ctx.get_executor(), limits, [](auto&, auto&) {});
        boost::asio::post(ctx, [c = channel, socket] { c->Attach(socket); });
    }
    // Hands `frames` to the channel one after another; `fed` once all are taken.
    void Feed(std::vector<Bytes> frames) {
        boost::asio::co_spawn(ctx, [this, frames = std::move(frames)]() -> boost::asio::awaitable<void> {
            for (const auto& f : frames) co_await channel->OnFrame(f);
            fed = true;
        }, boost::asio::detached);
    }
    // The ids of the target-closed frames (kind 7) the channel sent within `wait`.
    std::vector<std::uint16_t> Closed(std::chrono::milliseconds wait) {
        std::vector<std::uint16_t> ids;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto in = ReadSome(peer, 4096, 50ms);
            for (std::span<const std::uint8_t> rest(in); !rest.empty();) {
                const auto used = reader.Put(rest);
                if (!used) return ids;
                rest = rest.subspan(*used);
                if (!reader.Done()) continue;
                const auto f = ParseMappingFrame(reader.Payload());
                if (f && f->kind == kMappingTargetClosed) ids.push_back(f->id);
                reader.Next();
            }
        }
        return ids;
    }

    boost::asio::io_context ctx{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(ctx)};
    std::thread io;
    Fd peer;
    std::shared_ptr<DataChannel> channel;
    std::atomic<bool> fed{false};
    tunnel::FrameReader reader;
};

const Bytes kHello{'h', 'i'};

TEST_F(DataChannelTest, ATargetThatReadsSlowlyButSteadilyIsNotCut) {
    ChannelLimits limits;
    limits.targetQueueBytes = 1024 * 1024;
    Open(limits);
    std::uint16_t port = 0;
    Fd listener = ListenBuffered(port, 64 * 1024);
    Feed({OpenData(1, port, kHello)});
    auto target = Accept(listener, 5s);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(ReadSome(*target, kHello.size(), 10s), kHello);
    // Six times its queue, handed on far faster than it reads: a target on a busy machine
    // that waits for a CPU now and then. Its queue fills again and again but always drains.
    const Bytes up = Counting(6 * 1024 * 1024, 251);
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < up.size(); at += tunnel::kChunk)
        frames.push_back(OpenData(1, port, std::span(up).subspan(at, std::min(tunnel::kChunk, up.size() - at))));
    Feed(std::move(frames));
    Bytes got;
    while (got.size() < up.size()) {
        const auto part = ReadSome(*target, std::min<std::size_t>(384 * 1024, up.size() - got.size()), 10s);
        if (part.empty()) break;  // cut
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(got == up);
    EXPECT_TRUE(Closed(200ms).empty());
}

TEST_F(DataChannelTest, ATargetThatNeverReadsIsClosedAfterTheGraceAndTheOtherGoesOn) {
    ChannelLimits limits;
    limits.targetQueueBytes = 1024 * 1024;
    limits.writeStall = 60s;  // far beyond the waits below: only the grace can end it
    limits.overflowGrace = 300ms;
    Open(limits);
    std::uint16_t stuckPort = 0, port = 0;
    Fd stuckListener = ListenBuffered(stuckPort, 4096), listener = Listen(port);
    Feed({OpenData(1, stuckPort, kHello), OpenData(2, port, kHello)});
    auto stuck = Accept(stuckListener, 5s);  // accepted, never read
    ASSERT_TRUE(stuck.has_value());
    auto target = Accept(listener, 5s);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(ReadSome(*target, kHello.size(), 10s), kHello);
    // Four frames for the stuck one beside each of the other's: 8 MiB, far more than its
    // socket and its queue take.
    const Bytes up = Counting(2 * 1024 * 1024, 253);
    const Bytes filler(tunnel::kChunk, 's');
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < up.size(); at += tunnel::kChunk) {
        for (int i = 0; i < 4; ++i) frames.push_back(OpenData(1, stuckPort, filler));
        frames.push_back(OpenData(2, port, std::span(up).subspan(at, std::min(tunnel::kChunk, up.size() - at))));
    }
    const auto began = std::chrono::steady_clock::now();
    Feed(std::move(frames));
    const auto got = ReadSome(*target, up.size(), 20s);
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(got == up);
    EXPECT_EQ(Closed(5s), std::vector<std::uint16_t>{1});
    EXPECT_TRUE(fed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // the write stall alone: 60 s
}

}  // namespace
}  // namespace qvhub::p2p
