#include "platform/read_ahead.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/heap_in_use.h"
#include "support/run_on.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An owner's network thread with a socket whose reads go to a ReadAhead over a duplicate,
// and a blocking peer at the other end.
struct ReadAheadTest : ::testing::Test {
    ReadAheadTest() : peer(peerIo) {
        tcp::acceptor acc(peerIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        mine.connect(acc.local_endpoint());
        acc.accept(peer);
        reader = std::make_shared<ReadAhead>(DuplicateOnto(ReadAheadIo(io), mine));
        reader->Start();
        thread = std::thread([this] { io.run(); });
    }
    ~ReadAheadTest() override {
        reader->Close();
        asio::post(io, [this] { mine.close(); });
        work.reset();
        thread.join();
    }
    template <class T>
    T Run(asio::awaitable<T> a) {
        return test::RunOn(io, std::move(a), 10s);
    }
    // The owner takes blocks until it has `n` bytes, releasing each.
    std::string Take(std::size_t n) {
        return Run([this, n]() -> asio::awaitable<std::string> {
            std::string got;
            while (got.size() < n) {
                auto b = co_await reader->Next();
                got.append(reinterpret_cast<const char*>(b.data.get()), b.size);
                if (b.ec) break;
                reader->Release(std::move(b));
            }
            co_return got;
        }());
    }
    bool WaitBlocks(std::size_t want) {
        for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
            if (reader->Blocks() == want) return true;
        return false;
    }

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    tcp::socket mine{io};
    asio::io_context peerIo;
    tcp::socket peer;
    std::shared_ptr<ReadAhead> reader;
    std::thread thread;
};

TEST(ReadAheadIo, OneHelperPerNetworkThread) {
    asio::io_context a, b;
    EXPECT_EQ(&ReadAheadIo(a), &ReadAheadIo(a));
    EXPECT_NE(&ReadAheadIo(a), &ReadAheadIo(b));
    EXPECT_NE(&ReadAheadIo(a), &a);
}

// The helper reads while the owner writes through its own socket object; an idle
// connection holds no block, before and after traffic.
TEST_F(ReadAheadTest, ReadsOnTheDuplicateWhileTheOwnerWritesAndHoldsNothingIdle) {
    EXPECT_TRUE(WaitBlocks(0));
    const std::string big(3 * ReadAhead::kBlockBytes + 123, 'x');
    asio::write(peer, asio::buffer(big));
    EXPECT_EQ(Take(big.size()), big);
    Run([this]() -> asio::awaitable<int> {
        const std::string text = "answer";
        co_await asio::async_write(mine, asio::buffer(text), asio::use_awaitable);
        co_return 0;
    }());
    std::string back(6, '\0');
    asio::read(peer, asio::buffer(back));
    EXPECT_EQ(back, "answer");
    EXPECT_TRUE(WaitBlocks(0)) << reader->Blocks() << " blocks held while idle";
    asio::write(peer, asio::buffer(std::string("more")));
    EXPECT_EQ(Take(4), "more");
}

// The owner shutting its own socket down ends the helper's reads: the next block carries
// the end, after any bytes before it.
TEST_F(ReadAheadTest, TheOwnersShutdownEndsTheReads) {
    asio::write(peer, asio::buffer(std::string("last")));
    EXPECT_EQ(Take(4), "last");
    asio::post(io, [this] { mine.shutdown(tcp::socket::shutdown_both); });
    auto end = Run([this]() -> asio::awaitable<ReadAhead::Block> { co_return co_await reader->Next(); }());
    EXPECT_EQ(end.size, 0u);
    EXPECT_TRUE(end.ec);
}

// A parked reader (idle or with bytes on the way) hands over what it read, then a block
// with `ec`, and the connection lives on: the owner reads the rest on its own socket, and
// its writes still arrive.
TEST_F(ReadAheadTest, AParkedReaderHandsOverWhatItReadAndLeavesTheConnectionOpen) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "bytes on the way" : "idle");
        const std::string first(busy ? 2 * ReadAhead::kBlockBytes : 0, 'a');
        if (busy) asio::write(peer, asio::buffer(first));
        std::this_thread::sleep_for(100ms);  // the reader runs as far as it may
        auto handed = Run([this]() -> asio::awaitable<std::string> {
            reader->Park();
            std::string got;
            for (;;) {
                auto b = co_await reader->Next();
                got.append(reinterpret_cast<const char*>(b.data.get()), b.size);
                const bool last = static_cast<bool>(b.ec);
                reader->Release(std::move(b));
                if (last) break;
            }
            co_return got;
        }());
        // The owner's own reads take what the reader left.
        asio::write(peer, asio::buffer(std::string("tail")));
        auto rest = Run([this, want = first.size() + 4 - handed.size()]() -> asio::awaitable<std::string> {
            std::string got(want, '\0');
            co_await asio::async_read(mine, asio::buffer(got), asio::use_awaitable);
            co_return got;
        }());
        EXPECT_EQ(handed + rest, first + "tail");
        Run([this]() -> asio::awaitable<int> {
            co_await asio::async_write(mine, asio::buffer(std::string("back")), asio::use_awaitable);
            co_return 0;
        }());
        std::string back(4, '\0');
        asio::read(peer, asio::buffer(back));
        EXPECT_EQ(back, "back");
        // A fresh reader for the second round, as a pipe makes one when it is busy again.
        reader = std::make_shared<ReadAhead>(DuplicateOnto(ReadAheadIo(io), mine));
        reader->Start();
    }
}

}  // namespace
}  // namespace qvhub::platform

namespace qvhub::platform {
namespace {

// A reader paced by a destination that takes nothing reads small blocks, two at most and
// none of them big; once the destination has room again, reads are big.
TEST(PacedReadAhead, ABlockedDestinationHoldsSmallBlocksOnly) {
    asio::io_context io{1};
    auto work = asio::make_work_guard(io);
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket src(io), srcPeer(io), dst(io), dstPeer(io);
    src.connect(acc.local_endpoint());
    acc.accept(srcPeer);
    dst.connect(acc.local_endpoint());
    acc.accept(dstPeer);
    dst.set_option(asio::socket_base::send_buffer_size(1 << 20));  // as a fast connection grows it
    dst.non_blocking(true);
    const std::string fill(65536, 'f');
    boost::system::error_code ec;
    std::size_t filled = 0;
    while (!ec) filled += dst.write_some(asio::buffer(fill), ec);
    ASSERT_EQ(ec, asio::error::would_block);

    auto reader = std::make_shared<ReadAhead>(DuplicateOnto(ReadAheadIo(io), src), ReadAhead::kBlocks,
                                              dst.native_handle());
    reader->Start();
    std::thread thread([&] { io.run(); });
    std::thread writer([&] {
        const std::string data(4 << 20, 'd');
        boost::system::error_code ignored;
        asio::write(srcPeer, asio::buffer(data), ignored);
    });
    auto first = test::RunOn(io, reader->Next(), 10s);
    EXPECT_GT(first.size, 0u);
    EXPECT_LE(first.size, ReadAhead::kSmallBlockBytes);
    std::this_thread::sleep_for(300ms);  // the reader runs ahead as far as it may
    EXPECT_LE(reader->Blocks(), ReadAhead::kPacedBlocks);
    EXPECT_EQ(PacedBlockBytes(), 0u);

    // The destination drains: the next reads may be big again.
    std::string sink(1 << 20, '\0');
    std::size_t drained = 0;
    while (drained < filled) drained += dstPeer.read_some(asio::buffer(sink));
    std::this_thread::sleep_for(100ms);  // the last bytes acknowledged
    asio::post(io, [reader, b = std::move(first)]() mutable { reader->Release(std::move(b)); });
    std::size_t biggest = 0;
    for (int i = 0; i < 400 && biggest <= ReadAhead::kSmallBlockBytes; ++i) {  // the kernel frees the buffer on ACKs
        auto b = test::RunOn(io, reader->Next(), 10s);
        biggest = std::max(biggest, b.size);
        asio::post(io, [reader, b = std::move(b)]() mutable { reader->Release(std::move(b)); });
        if (biggest <= ReadAhead::kSmallBlockBytes) std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(biggest, ReadAhead::kSmallBlockBytes);

    reader->Close();
    srcPeer.shutdown(tcp::socket::shutdown_both, ec);  // wakes the blocked writer
    writer.join();
    work.reset();
    io.stop();
    thread.join();
}

// A source and a paced destination on one loop, the destination's peer reading nothing.
struct PacedPair {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket src{io}, srcPeer{io}, dst{io}, dstPeer{io};
    std::shared_ptr<ReadAhead> reader;
    std::thread thread;

    PacedPair() {
        src.connect(acc.local_endpoint());
        acc.accept(srcPeer);
        dst.connect(acc.local_endpoint());
        acc.accept(dstPeer);
        dst.non_blocking(true);
    }
    void Start() {
        reader = std::make_shared<ReadAhead>(DuplicateOnto(ReadAheadIo(io), src), ReadAhead::kBlocks,
                                             dst.native_handle());
        reader->Start();
        thread = std::thread([this] { io.run(); });
    }
    // Queues about `bytes` on the destination, or as much as it takes.
    std::size_t Fill(std::size_t bytes) {
        const std::string fill(65536, 'f');
        boost::system::error_code ec;
        std::size_t filled = 0;
        while (!ec && filled < bytes) filled += dst.write_some(asio::buffer(fill), ec);
        return filled;
    }
    std::size_t SendBuffer() {
        asio::socket_base::send_buffer_size size;
        dst.get_option(size);
        return static_cast<std::size_t>(size.value());
    }
    ReadAhead::Block Next() { return test::RunOn(io, reader->Next(), 10s); }
    void Release(ReadAhead::Block b) {
        asio::post(io, [r = reader, b = std::move(b)]() mutable { r->Release(std::move(b)); });
    }
    ~PacedPair() {
        if (reader) reader->Close();
        boost::system::error_code ec;
        srcPeer.shutdown(tcp::socket::shutdown_both, ec);
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

// A destination with room left but a deep queue (its peer lets bytes pile up) is read for
// in small blocks: the kernel may stop taking them at any time, and they would stay.
TEST(PacedReadAhead, ADeepQueueIsReadForInSmallBlocks) {
    PacedPair p;
    p.dst.set_option(asio::socket_base::send_buffer_size(4 << 20));
    if (p.SendBuffer() < 4 * ReadAhead::kDeepQueue) GTEST_SKIP() << "send buffer " << p.SendBuffer();
    ASSERT_GT(p.Fill(2 * ReadAhead::kDeepQueue), ReadAhead::kDeepQueue);
    p.Start();
    const std::string data(200'000, 'd');
    asio::write(p.srcPeer, asio::buffer(data));
    std::size_t got = 0;
    while (got < data.size()) {
        auto b = p.Next();
        ASSERT_FALSE(b.ec);
        EXPECT_LE(b.size, ReadAhead::kSmallBlockBytes);
        EXPECT_EQ(PacedBlockBytes(), 0u);
        got += b.size;
        p.Release(std::move(b));
    }
}

// What a paced reader holds costs about its bytes: a short read into a big block, or the
// last bytes of one that an owner's blocked write still needs, move into a small block and
// the big one's budget goes back; a block whose bytes are still many stays as it is. Small
// blocks are pages of their own, not heap, so that those of many pipes filling at once go
// back to the system when they go instead of staying as free heap.
TEST(PacedReadAhead, ShortBlocksMoveIntoSmallOnes) {
    PacedPair p;
    p.Start();
    std::this_thread::sleep_for(100ms);  // the reader waits for bytes, holding no block
    const std::size_t heap = test::HeapInUse();
    // Short read: the destination has room for a big read, the source sends little.
    const std::string few(1000, 's');
    asio::write(p.srcPeer, asio::buffer(few));
    auto b = p.Next();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data.get()), b.size), few);
    EXPECT_EQ(b.capacity, ReadAhead::kSmallBlockBytes);
    EXPECT_LT(test::HeapInUse(), heap + ReadAhead::kSmallBlockBytes / 2);
    EXPECT_EQ(PacedBlockBytes(), 0u);
    p.Release(std::move(b));

    // A big block read whole, then compacted by the owner from two points.
    std::string many(ReadAhead::kBlockBytes, 'm');
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<char>('a' + i % 26);
    asio::write(p.srcPeer, asio::buffer(many));
    std::string got;
    for (;;) {
        auto big = p.Next();
        ASSERT_FALSE(big.ec);
        got.append(reinterpret_cast<const char*>(big.data.get()), big.size);
        if (big.capacity <= ReadAhead::kSmallBlockBytes) {
            p.Release(std::move(big));
            if (got.size() >= many.size()) GTEST_SKIP() << "no big read";
            continue;
        }
        const std::size_t size = big.size, tail = 3000;
        ASSERT_GT(size, ReadAhead::kSmallBlockBytes + tail);
        const std::string last(reinterpret_cast<const char*>(big.data.get()) + size - tail, tail);
        struct Case {
            std::size_t from;
            bool moves;
        };
        for (Case c : {Case{0, false}, Case{size - ReadAhead::kSmallBlockBytes - 1, false}, Case{size - tail, true}}) {
            SCOPED_TRACE(c.from);
            const auto* before = big.data.get();
            big = p.reader->Compact(std::move(big), c.from);
            EXPECT_EQ(big.data.get() != before, c.moves);
            if (!c.moves) continue;
            EXPECT_EQ(big.size, tail);
            EXPECT_EQ(big.capacity, ReadAhead::kSmallBlockBytes);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data.get()), big.size), last);
        }
        p.Release(std::move(big));
        break;
    }
}

// While the owner holds bytes its full destination cannot take, the reader reads no
// further block.
TEST(PacedReadAhead, AFullDestinationStopsTheReadAhead) {
    PacedPair p;
    p.Fill(64 << 20);
    p.Start();
    const std::string data(1 << 20, 'd');
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(p.srcPeer, asio::buffer(data), ignored);
    });
    auto held = p.Next();
    EXPECT_GT(held.size, 0u);
    std::this_thread::sleep_for(300ms);  // the reader runs ahead as far as it may
    EXPECT_EQ(p.reader->Blocks(), 1u);
    p.Release(std::move(held));
    p.reader->Close();
    boost::system::error_code ec;
    p.srcPeer.shutdown(tcp::socket::shutdown_both, ec);
    writer.join();
}

}  // namespace
}  // namespace qvhub::platform
