#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <vector>

#include "platform/dual_listener.h"
#include "platform/port_dial.h"
#include "platform/raw_tcp.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// One local port dials two listeners at once (a server connection and a punch attempt);
// a port that a listener holds without reuse cannot be bound.
TEST(PortDial, OneLocalPortServesTwoConnections) {
    asio::io_context io;
    tcp::acceptor one(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor two(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto local = FreePort();
    std::vector<tcp::socket> kept;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto* a : {&one, &two}) {
                auto r = co_await DialFromPort("127.0.0.1", a->local_endpoint().port(), local, 2s);
                EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
                if (r) {
                    EXPECT_EQ(r->local_endpoint().port(), local);
                    kept.push_back(std::move(*r));
                }
            }
            auto refused = co_await DialFromPort("127.0.0.1", FreePort(), local, 2s);
            EXPECT_FALSE(refused.has_value());
            if (!refused) {
                EXPECT_EQ(refused.error().kind, ErrnoClass::Other);
                EXPECT_NE(refused.error().message.find("connect: "), std::string::npos);
            }
            // The same four-tuple twice: the local port is the trouble, take the next.
            auto again = co_await DialFromPort("127.0.0.1", one.local_endpoint().port(), local, 2s);
            EXPECT_FALSE(again.has_value());
            if (!again) {
                EXPECT_TRUE(IsLocalPortError(again.error().kind)) << again.error().message;
            }
        },
        asio::use_future);
    io.run();
    done.get();
}

TEST(PortDial, ErrnoClasses) {
    EXPECT_EQ(ClassifyErrno(EADDRINUSE), ErrnoClass::AddressInUse);
    EXPECT_EQ(ClassifyErrno(EADDRNOTAVAIL), ErrnoClass::AddressNotAvailable);
    EXPECT_EQ(ClassifyErrno(ECONNREFUSED), ErrnoClass::Other);
}

TEST(DualListener, TakesIpv4AndSharesItsPort) {
    asio::io_context io;
    const auto port = FreePort();
    auto l = ListenDualStack(io.get_executor(), port);
    ASSERT_TRUE(l.has_value()) << l.error().message;
    tcp::socket c(io);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto s = l->accept();
    EXPECT_EQ(s.remote_endpoint().port(), c.local_endpoint().port());
}

TEST(RawTcp, SkipsTheIpHeaderByItsLength) {
    std::vector<std::uint8_t> p(24 + 20, 0);
    p[0] = 0x46;  // IPv4, 24-byte header (one option word)
    p[9] = 6;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 7;
    p[24] = 0x30, p[25] = 0x39;  // 12345
    p[26] = 0x2a, p[27] = 0xf8;  // 11000
    p[24 + 13] = kTcpSyn;
    auto h = ParseIpv4Tcp(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source, 0x0a000007u);
    EXPECT_EQ(h->sourcePort, 12345);
    EXPECT_EQ(h->destPort, 11000);
    EXPECT_EQ(h->flags, kTcpSyn);
    EXPECT_FALSE(ParseIpv4Tcp(std::span(p).first(43)));  // TCP head cut short
    p[9] = 17;
    EXPECT_FALSE(ParseIpv4Tcp(p));  // not TCP
}

}  // namespace
}  // namespace qvhub::platform
