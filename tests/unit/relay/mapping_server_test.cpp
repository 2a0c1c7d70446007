#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "relay/mapping_server.h"

namespace qvhub::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Work connections beyond what a mapping may hold are closed at once, and closing the
// mapping closes the ones still queued.
TEST(QVServer, WorkConnectionsBeyondTheQueueAreClosedAtOnce) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = std::make_shared<QVServer>(io.get_executor(), RelayTimings{},
                                             [] { return std::string("abcdefgh"); }, "1", "tcp",
                                             "127.0.0.1", 0);
    std::vector<tcp::socket> peers;
    std::vector<ConnPtr> conns;
    for (std::size_t i = 0; i <= kMaxWaitingWorkConns; ++i) {
        peers.emplace_back(io);
        peers.back().connect(acceptor.local_endpoint());
        conns.push_back(std::make_shared<Conn>(acceptor.accept()));
    }
    // conns[0] is the control connection, the other 100 are work connections.
    ASSERT_TRUE(server->StartMapService(conns.front(), 0));
    EXPECT_EQ(server->GetStatus(), 1);
    for (std::size_t i = 1; i <= kMaxWaitingWorkConns; ++i) server->RegisterFirstConnect(conns[i]);
    for (std::size_t i = 1; i <= kMaxWaitingWorkConns; ++i) EXPECT_FALSE(conns[i]->IsClosed()) << i;
    auto extra = std::make_shared<Conn>([&] {
        peers.emplace_back(io);
        peers.back().connect(acceptor.local_endpoint());
        return acceptor.accept();
    }());
    server->RegisterFirstConnect(extra);
    EXPECT_TRUE(extra->IsClosed());

    server->Close();
    EXPECT_EQ(server->GetStatus(), 2);
    for (std::size_t i = 0; i <= kMaxWaitingWorkConns; ++i) EXPECT_TRUE(conns[i]->IsClosed()) << i;
    auto late = std::make_shared<Conn>([&] {
        peers.emplace_back(io);
        peers.back().connect(acceptor.local_endpoint());
        return acceptor.accept();
    }());
    server->RegisterFirstConnect(late);
    EXPECT_TRUE(late->IsClosed());
    io.run_for(200ms);
}

}  // namespace
}  // namespace qvhub::relay
