#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/channel.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs coroutines on one context until nothing is left to do.
struct Tasks {
    asio::io_context io;
    template <class F>
    void Spawn(F f) {
        asio::co_spawn(io, std::move(f), asio::detached);
    }
    void Run() {
        io.restart();
        io.run_for(5s);
    }
};

TEST(Channel, HandOverWaitsForATakerAndServesReceiversInOrder) {
    Tasks t;
    Channel<int> ch(0);
    std::vector<std::string> events;
    for (int r = 0; r < 2; ++r)
        t.Spawn([&, r]() -> asio::awaitable<void> {
            auto v = co_await ch.Receive();
            events.push_back(fmt::format("r{} got {}", r, *v));
        });
    t.Spawn([&]() -> asio::awaitable<void> {
        for (int v = 1; v <= 3; ++v) {
            const bool ok = co_await ch.Send(v);
            events.push_back(fmt::format("sent {} {}", v, ok));
        }
    });
    t.Run();
    // Two receivers take 1 and 2; the third value waits for a taker that never comes.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"r0 got 1", "r1 got 2", "sent 1 true",
                                                "sent 2 true"}));
    auto v = ch.TryReceive();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 3);
    t.Run();
    EXPECT_EQ(events.back(), "sent 3 true");
}

TEST(Channel, CloseWakesEveryWaiterAndDropsWhatIsQueued) {
    Tasks t;
    Channel<std::shared_ptr<int>> hand(0), queue(2);
    int closedReceives = 0, failedSends = 0;
    for (int i = 0; i < 3; ++i)
        t.Spawn([&]() -> asio::awaitable<void> {
            auto v = co_await hand.Receive();
            if (!v && v.error() == ChannelError::Closed) ++closedReceives;
        });
    auto dropped = std::make_shared<int>(7);
    std::weak_ptr<int> watch = dropped;
    auto held = dropped;
    EXPECT_EQ(queue.TrySend(held), TrySendResult::Sent);
    dropped.reset();
    held.reset();
    auto second = std::make_shared<int>(8);
    EXPECT_EQ(queue.TrySend(second), TrySendResult::Sent);
    auto third = std::make_shared<int>(9);
    EXPECT_EQ(queue.TrySend(third), TrySendResult::Full);
    EXPECT_TRUE(third);  // untouched when refused
    t.Spawn([&]() -> asio::awaitable<void> {
        if (!co_await queue.Send(std::make_shared<int>(10))) ++failedSends;
    });
    t.Run();
    hand.Close();
    queue.Close();
    t.Run();
    EXPECT_EQ(closedReceives, 3);
    EXPECT_EQ(failedSends, 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(queue.TrySend(third), TrySendResult::Closed);
    bool sent = true;
    t.Spawn([&]() -> asio::awaitable<void> { sent = co_await hand.Send(nullptr); });
    t.Run();
    EXPECT_FALSE(sent);
    EXPECT_FALSE(hand.TryReceive());
}

TEST(Channel, ReceiveForTimesOutAndLeavesLaterValuesQueued) {
    Tasks t;
    Channel<int> ch(4);
    std::vector<std::string> got;
    t.Spawn([&]() -> asio::awaitable<void> {
        auto v = co_await ch.ReceiveFor(20ms);
        got.push_back(v ? std::to_string(*v) : v.error() == ChannelError::TimedOut ? "timeout"
                                                                                  : "closed");
        int value = 5;
        ch.TrySend(value);
        v = co_await ch.ReceiveFor(10s);
        got.push_back(v ? std::to_string(*v) : "none");
    });
    t.Run();
    EXPECT_EQ(got, (std::vector<std::string>{"timeout", "5"}));
}

}  // namespace
}  // namespace qvhub::platform
