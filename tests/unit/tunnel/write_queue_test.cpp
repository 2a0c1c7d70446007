#include "tunnel/write_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

#include "tunnel/frame.h"

namespace qvhub::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair of loopback sockets on one io_context.
struct Pair {
    explicit Pair(asio::io_context& io) : a(io), b(io) {
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        a.connect(acc.local_endpoint());
        acc.accept(b);
    }
    tcp::socket a, b;
};

TEST(TunnelWriteQueue, SixteenWritersArriveWholeAndInOrder) {
    constexpr int kWriters = 16, kFrames = 10'000;
    asio::io_context io;
    Pair p(io);
    auto q = std::make_shared<FrameQueue>(io.get_executor(), 64 * 1024);
    asio::co_spawn(io, q->Run(p.a), asio::detached);
    int finished = 0;
    for (int w = 0; w < kWriters; ++w)
        asio::co_spawn(
            io,
            [&, w]() -> asio::awaitable<void> {
                for (int i = 0; i < kFrames; ++i) {
                    std::vector<std::uint8_t> data(1 + (i * 7 + w) % 300,
                                                   static_cast<std::uint8_t>(i));
                    std::vector<std::uint8_t> f;
                    AppendDataToClient(f, false, static_cast<std::uint16_t>(w),
                                       static_cast<std::uint32_t>(i), 0, data);
                    EXPECT_TRUE(co_await q->Push(std::move(f)));
                }
                ++finished;
            },
            asio::detached);
    // Policy frames from another thread interleave, never inside a frame.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            std::vector<std::uint8_t> f;
            AppendPolicy(f, Policy{1, 2, static_cast<std::uint64_t>(i), 4, 5, 6, 7, 8});
            q->PushNow(std::move(f));
        }
    });
    std::vector<int> next(kWriters, 0);
    int policies = 0;
    std::size_t received = 0;
    FrameReader reader;
    std::vector<std::uint8_t> buf(64 * 1024);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (received < std::size_t(kWriters) * kFrames + 200) {
                auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf),
                                                            asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                std::span<const std::uint8_t> in(buf.data(), n);
                while (!in.empty()) {
                    auto used = reader.Put(in);
                    if (!used) co_return;
                    in = in.subspan(*used);
                    if (!reader.Done()) continue;
                    const auto m = ParseMessage(reader.Payload());
                    if (const auto* d = std::get_if<DataToClient>(&m)) {
                        const int i = static_cast<int>(d->targetIp);
                        EXPECT_EQ(i, next[d->key]) << "writer " << d->key;
                        EXPECT_EQ(d->data.size(), std::size_t(1 + (i * 7 + d->key) % 300));
                        for (auto byte : d->data) EXPECT_EQ(byte, static_cast<std::uint8_t>(i));
                        next[d->key] = i + 1;
                    } else {
                        EXPECT_EQ(std::get<Policy>(m).usedSize, std::uint64_t(policies));
                        ++policies;
                    }
                    ++received;
                    reader.Next();
                }
            }
            q->Close();
        },
        asio::detached);
    io.run();
    other.join();
    EXPECT_EQ(finished, kWriters);
    EXPECT_EQ(policies, 200);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kFrames);
}

TEST(TunnelWriteQueue, APeerThatStopsReadingCostsBoundedMemory) {
    asio::io_context io;
    Pair p(io);
    auto q = std::make_shared<FrameQueue>(io.get_executor(), 32 * 1024, 8);
    asio::co_spawn(io, q->Run(p.a), asio::detached);
    int pushed = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                std::vector<std::uint8_t> f(4096, 1);
                if (!co_await q->Push(std::move(f))) break;
                ++pushed;
            }
            done = true;
        },
        asio::detached);
    // Nobody reads p.b: the producer stalls once the socket buffers and the queue fill.
    for (int i = 0; i < 200; ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done);
    EXPECT_LE(q->QueuedBytes(), 32u * 1024 + 4096);
    const int stalledAt = pushed;
    for (int i = 0; i < 20; ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pushed, stalledAt);
    // Control frames beyond the cap cut the peer off; the stalled producer wakes and ends.
    for (int i = 0; i < 9; ++i) q->PushNow({0, 0, 0, 3, 15, 0, 13});
    EXPECT_TRUE(q->Closed());
    for (int i = 0; i < 20 && !done; ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qvhub::tunnel
