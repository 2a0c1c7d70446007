#include "tunnel/link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tunnel/frame.h"

namespace qvhub::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::uint8_t PatternAt(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4093); }

// The owner's network thread, and a blocking peer socket connected to the link's socket.
struct LinkTest : ::testing::Test {
    LinkTest() : peer(peerIo) {
        tcp::acceptor acc(peerIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket mine(io);
        mine.connect(acc.local_endpoint());
        acc.accept(peer);
        out = std::make_shared<FrameQueue>(LinkIo().get_executor(), 64 * 1024);
        link = std::make_shared<TunnelLink>(std::move(mine), out);
        link->Start();
        thread = std::thread([this] { io.run(); });
    }
    ~LinkTest() override {
        link->Close();
        work.reset();
        thread.join();
    }

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(io)};
    asio::io_context peerIo;
    tcp::socket peer;
    std::shared_ptr<FrameQueue> out;
    std::shared_ptr<TunnelLink> link;
    std::thread thread;
};

// A lagging owner: the reads run ahead into a bounded set of blocks, the bytes come in
// order, and the end of stream comes after the last of them.
TEST_F(LinkTest, ReadsRunAheadInOrderAndTheEndComesLast) {
    constexpr std::size_t kTotal = 8 * 1024 * 1024;
    std::promise<std::tuple<std::size_t, bool, std::size_t, boost::system::error_code>> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::size_t got = 0;
            bool inOrder = true;
            std::size_t blocks = 0;  // most alive at once
            asio::steady_timer lag(io);
            for (;;) {
                auto b = co_await link->Next();
                for (std::size_t i = 0; i < b.size; ++i)
                    inOrder = inOrder && b.data[i] == PatternAt(got + i);
                got += b.size;
                if (b.ec) {
                    done.set_value({got, inOrder, blocks, b.ec});
                    co_return;
                }
                blocks = std::max(blocks, link->Blocks());
                link->Release(std::move(b));
                lag.expires_after(1ms);
                co_await lag.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    std::vector<std::uint8_t> data(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) data[i] = PatternAt(i);
    for (std::size_t at = 0; at < kTotal; at += 100'000)  // many writes of odd sizes
        asio::write(peer, asio::buffer(data.data() + at, std::min<std::size_t>(100'000, kTotal - at)));
    peer.shutdown(tcp::socket::shutdown_send);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const auto [got, inOrder, blocks, ec] = f.get();
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(inOrder);
    EXPECT_LE(blocks, TunnelLink::kBlocks);
    EXPECT_EQ(ec, asio::error::eof);
}

// Frames pushed on the owner's thread leave in order from the link thread, with producers
// waiting for room many times over; Close from a third thread then ends the waiting owner.
TEST_F(LinkTest, WritesFromTheOwnersThreadAndCloseFromAnother) {
    constexpr int kFrames = 3000;
    std::promise<boost::system::error_code> ended;
    std::atomic<int> pushed{0};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kFrames; ++i) {
                std::vector<std::uint8_t> data(kChunk, static_cast<std::uint8_t>(i));
                std::vector<std::uint8_t> f;
                AppendDataToServer(f, false, static_cast<std::uint16_t>(i), data);
                if (!co_await out->Push(std::move(f))) co_return;
                ++pushed;
            }
            auto b = co_await link->Next();  // nothing comes: only the close ends it
            ended.set_value(b.ec);
        },
        asio::detached);
    FrameReader reader;
    std::vector<std::uint8_t> buf(64 * 1024);
    int next = 0;
    while (next < kFrames) {
        const auto n = peer.read_some(asio::buffer(buf));
        std::span<const std::uint8_t> in(buf.data(), n);
        while (!in.empty()) {
            auto used = reader.Put(in);
            ASSERT_TRUE(used.has_value());
            in = in.subspan(*used);
            if (!reader.Done()) continue;
            const auto m = ParseMessage(reader.Payload());
            const auto& d = std::get<DataToServer>(m);
            ASSERT_EQ(d.key, next);
            ASSERT_EQ(d.data.size(), kChunk);
            EXPECT_EQ(d.data.front(), static_cast<std::uint8_t>(next));
            ++next;
            reader.Next();
        }
    }
    // The last frame can reach the peer before its producer resumes from the push.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (pushed < kFrames && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pushed, kFrames);
    auto f = ended.get_future();
    EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
    std::thread([this] { link->Close(); }).join();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(out->Closed());
    boost::system::error_code ec;
    peer.read_some(asio::buffer(buf), ec);  // the link's end of the connection is gone
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace qvhub::tunnel
