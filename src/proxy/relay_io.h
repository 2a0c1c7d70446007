#pragma once

// Bounded socket steps and the two-way relay the proxies share: a write has its own time
// limit; the relay ends when neither direction carried a byte for `idle`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "proxy/io_pool.h"

namespace qvhub::proxy {

using Duration = std::chrono::steady_clock::duration;

boost::asio::awaitable<std::size_t> ReadSomeBounded(boost::asio::ip::tcp::socket& s,
                                                    boost::asio::mutable_buffer b, Duration limit,
                                                    boost::system::error_code& ec);
boost::asio::awaitable<void> WriteBounded(boost::asio::ip::tcp::socket& s,
                                          boost::asio::const_buffer b, Duration limit,
                                          boost::system::error_code& ec);
// A write stalled for `writeLimit` fails the connection (the socket's TCP user time-out).
void LimitWrites(boost::asio::ip::tcp::socket& s, Duration writeLimit);

// One timer for the steps of a negotiation: Arm before a step, Disarm after it; when a step
// overruns, `expire` runs (it must hold weakly what it closes: it may run late).
class StepDeadline {
  public:
    StepDeadline(const boost::asio::any_io_executor& ex, std::function<void()> expire)
        : timer_(ex), expire_(std::make_shared<std::function<void()>>(std::move(expire))) {}
    ~StepDeadline() { timer_.cancel(); }
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;
    void Arm(Duration limit);
    void Disarm() { timer_.cancel(); }

  private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<std::function<void()>> expire_;
};

// End of stream on one side half-closes the other; an error, a write stalled for
// `writeLimit` or the idle limit (IdleRule on `clock`) closes both.
boost::asio::awaitable<void> Relay(boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b,
                                   Duration idle, Duration writeLimit, platform::Clock& clock);

// Opens a proxy's listener on ip:port ("[v6]" accepted; with emptyIsAny an empty ip is
// every IPv4 address), non-blocking so the accept loop drains the backlog; answers the
// bound port, or "listen tcp ip:port: reason".
Result<std::uint16_t> OpenListener(boost::asio::ip::tcp::acceptor& a, const std::string& ip,
                                   std::uint16_t port, bool emptyIsAny);

// Accepts on the listener until it closes, handing each connection to admit on the pool's
// next network thread; connections already waiting are taken without a wake-up each.
using OnAccept = std::function<void(boost::asio::io_context&, boost::asio::ip::tcp::socket)>;
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, IoPool& pool,
                                        OnAccept admit);

}  // namespace qvhub::proxy
