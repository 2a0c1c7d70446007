#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/dial.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs one Dial on its own io_context; `check` sees the answer while the connection lives.
template <class Check>
void DialAndCheck(std::string host, std::uint16_t port, std::chrono::milliseconds limit,
                  Check check) {
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await Dial(host, port, limit);
            check(r);
        },
        asio::use_future);
    io.run();
    done.get();
}

std::pair<std::string, std::uint16_t> LocalEnd(const tcp::socket& s) {
    const auto e = s.local_endpoint();
    return {e.address().to_string(), e.port()};
}

TEST(Dial, LoopbackTargetsAreMarkedUntilTheConnectionEnds) {
    asio::io_context server;
    tcp::acceptor v4(server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor v6(server, tcp::endpoint(asio::ip::make_address("::1"), 0));
    struct Case {
        std::string host;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", v4.local_endpoint().port()},
        {"localhost", v4.local_endpoint().port()},
        {"0.0.0.0", v4.local_endpoint().port()},  // reaches loopback too
        {"::1", v6.local_endpoint().port()},
        {"[::1]", v6.local_endpoint().port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::pair<std::string, std::uint16_t> end;
        DialAndCheck(c.host, c.port, 5s, [&](Result<DialedConn>& r) {
            ASSERT_TRUE(r) << r.error().message;
            end = LocalEnd(r->socket);
            EXPECT_TRUE(OwnConnectionRegistry().Contains(end.first, end.second));
        });
        EXPECT_FALSE(OwnConnectionRegistry().Contains(end.first, end.second));
    }
}

TEST(Dial, FailuresNameTheTargetAndTheReason) {
    // A port nobody listens on: the listener is closed again before the dial.
    asio::io_context io;
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = gone.local_endpoint().port();
    gone.close();
    DialAndCheck("127.0.0.1", port, 5s, [&](Result<DialedConn>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    });
    DialAndCheck("::1", port, 0ms, [&](Result<DialedConn>& r) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("dial tcp [::1]:" + std::to_string(port) + ": "));
    });
}

TEST(Dial, ATargetThatNeverAnswersEndsAtTheLimit) {
    // A listener whose accept queue is full drops further handshakes, so a connect hangs.
    asio::io_context io;
    tcp::acceptor full(io, tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    std::vector<tcp::socket> queued;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(full.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {  // non-blocking connects: in progress or done
        queued.emplace_back(io);
        queued.back().open(tcp::v4());
        queued.back().non_blocking(true);
        (void)::connect(queued.back().native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const auto start = std::chrono::steady_clock::now();
    DialAndCheck("127.0.0.1", full.local_endpoint().port(), 300ms, [&](Result<DialedConn>& r) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.ends_with(": i/o timeout")) << r.error().message;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qvhub::platform
