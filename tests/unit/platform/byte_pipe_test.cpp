#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "platform/byte_pipe.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// client <-> a ==pipe== b <-> server: the test drives client and server with blocking calls.
struct Rig {
    asio::io_context io, sync;
    tcp::socket a{io}, b{io}, client{sync}, server{sync};
    Rig() {
        tcp::acceptor la(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::acceptor lb(sync, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(la.local_endpoint());
        a = la.accept();
        b.connect(lb.local_endpoint());
        server = lb.accept();
        for (auto* s : {&client, &server}) {
            timeval tv{10, 0};
            ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
};

std::string ReadAll(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

TEST(BytePipe, HalfCloseCarriesTheAnswerAndCountsBytes) {
    Rig r;
    auto done = asio::co_spawn(r.io, BytePipe(r.a, r.b, 7), asio::use_future);
    std::thread loop([&] { r.io.run(); });
    const std::string request(100'000, 'q');
    asio::write(r.client, asio::buffer(request));
    r.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(ReadAll(r.server) == request);  // ends: the pipe passed the half-close on
    asio::write(r.server, asio::buffer(std::string("answer")));
    r.server.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadAll(r.client), "answer");
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    loop.join();
    auto counts = done.get();
    EXPECT_EQ(counts.aToB, request.size());
    EXPECT_EQ(counts.bToA, 6u);
}

TEST(BytePipe, AResetClosesBothSides) {
    Rig r;
    auto done = asio::co_spawn(r.io, BytePipe(r.a, r.b), asio::use_future);
    std::thread loop([&] { r.io.run(); });
    // An abortive close: the pipe's read fails with a reset, not an end of stream.
    r.client.set_option(asio::socket_base::linger(true, 0));
    r.client.close();
    EXPECT_EQ(ReadAll(r.server), "");
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    loop.join();
}

}  // namespace
}  // namespace qvhub::platform
