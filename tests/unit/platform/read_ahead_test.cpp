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
