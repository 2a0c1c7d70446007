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

}  // namespace
}  // namespace qvhub::platform
