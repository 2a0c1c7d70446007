#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "proxy/idle_rule.h"
#include "proxy/relay_io.h"
#include "proxy/udp_exchanges.h"

namespace qvhub::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(IdleRule, RunsOutOnlyAfterSilenceBothWays) {
    platform::FakeClock clock;
    IdleRule rule(clock, 600s);
    EXPECT_FALSE(rule.Expired());
    EXPECT_EQ(rule.Left(), IdleRule::Duration(600s));
    // Traffic one way every 500 s keeps it alive far past 600 s.
    for (int i = 0; i < 5; ++i) {
        clock.Advance(500s);
        EXPECT_FALSE(rule.Expired()) << i;
        rule.Saw();
    }
    clock.Advance(599s);
    EXPECT_FALSE(rule.Expired());
    EXPECT_EQ(rule.Left(), IdleRule::Duration(1s));
    clock.Advance(1s);
    EXPECT_TRUE(rule.Expired());
    EXPECT_EQ(rule.Left(), IdleRule::Duration::zero());
    clock.Advance(1h);
    EXPECT_EQ(rule.Left(), IdleRule::Duration::zero());
}

TEST(UdpExchanges, RepliesOnlyFromRecentDestinations) {
    using Table = UdpExchanges<std::string>;
    platform::FakeClock clock;
    Table table(60s, 2);
    const std::vector<std::uint8_t> h1{0, 0, 0, 1, 10, 0, 0, 1, 0, 7};
    const std::vector<std::uint8_t> h2{0, 0, 0, 1, 10, 0, 0, 2, 0, 7};

    EXPECT_EQ(table.Reply("a", clock.Steady()), nullptr) << "never used";
    EXPECT_EQ(table.Sent("a", h1, clock.Steady()), Table::Use::kNew);
    EXPECT_EQ(table.Sent("a", h2, clock.Steady()), Table::Use::kKnown);
    ASSERT_NE(table.Reply("a", clock.Steady()), nullptr);
    EXPECT_EQ(*table.Reply("a", clock.Steady()), h1) << "the header of the first use";

    // A reply moves the expiry on too.
    clock.Advance(59s);
    ASSERT_NE(table.Reply("a", clock.Steady()), nullptr);
    clock.Advance(60s);
    ASSERT_NE(table.Reply("a", clock.Steady()), nullptr);
    clock.Advance(61s);
    EXPECT_EQ(table.Reply("a", clock.Steady()), nullptr) << "unused for 61 s";
    EXPECT_EQ(table.Size(), 0u);

    // Used again after it lapsed: a fresh entry with the new header.
    EXPECT_EQ(table.Sent("a", h2, clock.Steady()), Table::Use::kNew);
    EXPECT_EQ(*table.Reply("a", clock.Steady()), h2);

    // The cap counts live destinations only.
    EXPECT_EQ(table.Sent("b", h1, clock.Steady()), Table::Use::kNew);
    EXPECT_EQ(table.Sent("c", h1, clock.Steady()), Table::Use::kFull);
    EXPECT_EQ(table.Reply("c", clock.Steady()), nullptr);
    clock.Advance(61s);
    EXPECT_EQ(table.Sent("c", h1, clock.Steady()), Table::Use::kNew);
    EXPECT_EQ(table.Size(), 1u);
}

// The relay over real sockets: a short idle limit, traffic in one direction only.
struct RelayRig {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket left{io}, proxyLeft{io}, proxyRight{io}, right{io};
    bool ended = false;
    RelayRig() {
        left.connect(acceptor.local_endpoint());
        proxyLeft = acceptor.accept();
        proxyRight.connect(acceptor.local_endpoint());
        right = acceptor.accept();
    }
};

asio::awaitable<void> Trickle(tcp::socket& s, int times, std::chrono::milliseconds gap) {
    asio::steady_timer t(s.get_executor());
    for (int i = 0; i < times; ++i) {
        co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
        t.expires_after(gap);
        co_await t.async_wait(asio::use_awaitable);
    }
}

// Drains a socket until it ends; counts the bytes.
asio::awaitable<void> Drain(tcp::socket& s, std::size_t& count) {
    std::vector<char> buf(256);
    for (;;) {
        boost::system::error_code ec;
        const auto n = co_await s.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        count += n;
    }
}

TEST(Relay, EitherDirectionKeepsItAlive) {
    for (const bool fromLeft : {true, false}) {
        RelayRig rig;
        std::size_t drained = 0;
        // A gap between the sends far below the limit, so that a loaded machine's late
        // wake-up never reads as silence.
        const auto idle = 1s;
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration lasted{};
        asio::co_spawn(rig.io,
                       Relay(rig.proxyLeft, rig.proxyRight, idle, 5s, platform::SystemClock()),
                       [&](std::exception_ptr) {
                           lasted = std::chrono::steady_clock::now() - start;
                           rig.ended = true;
                       });
        // 40 bytes, 60 ms apart: well past the idle limit, never silent that long.
        auto& sender = fromLeft ? rig.left : rig.right;
        auto& receiver = fromLeft ? rig.right : rig.left;
        asio::co_spawn(rig.io, Trickle(sender, 40, 60ms), asio::detached);
        asio::co_spawn(rig.io, Drain(receiver, drained), asio::detached);
        rig.io.run_for(20s);
        EXPECT_TRUE(rig.ended) << fromLeft;
        EXPECT_EQ(drained, 40u) << fromLeft;
        // It lasted the traffic (about 2.4 s) and ended by the idle limit after it.
        EXPECT_GE(lasted, 2300ms) << fromLeft;
        EXPECT_LT(lasted, 8s) << fromLeft;
    }
}

}  // namespace
}  // namespace qvhub::proxy
