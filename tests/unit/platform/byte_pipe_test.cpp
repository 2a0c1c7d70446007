#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "platform/byte_pipe.h"
#include "support/pattern.h"

namespace qvhub::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::PipeWay;
using test::Pattern;

// How a pipe moves bulk, and whether it takes its sockets' descriptors out of Asio.
struct Mode {
    PipeWay way;
    bool take;
};

void PrintTo(const Mode& m, std::ostream* os) {
    *os << (m.way == PipeWay::Splice ? "splice" : "copy") << (m.take ? ", taken" : "");
}
using namespace std::chrono_literals;

// client <-> a ==pipe== b <-> server: the test drives client and server with blocking calls.
struct Rig {
    asio::io_context io, sync;
    tcp::socket a{io}, b{io}, client{sync}, server{sync};
    std::future<BytePipeCounts> done;
    std::thread loop;
    Rig() {
        // As in the service: a write into a reset peer is an error, not the end of the process.
        std::signal(SIGPIPE, SIG_IGN);
        tcp::acceptor la(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::acceptor lb(sync, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(la.local_endpoint());
        a = la.accept();
        b.connect(lb.local_endpoint());
        server = lb.accept();
        for (auto* s : {&client, &server}) {
            timeval tv{10, 0};
            ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
    }
    void Start(Mode m, std::size_t chunk = 64 * 1024, asio::cancellation_slot cancel = {}) {
        done = asio::co_spawn(io, detail::BytePipeBy(m.way, a, b, chunk, {}, m.take),
                              asio::bind_cancellation_slot(cancel, asio::use_future));
        loop = std::thread([this] { io.run(); });
    }
    // The pipe answered; after an error, with both of its sockets closed.
    BytePipeCounts Finish(bool closed = false) {
        const bool ended = done.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the pipe did not end";
        if (!ended) io.stop();  // a failure, not a hang
        loop.join();
        if (closed) {
            EXPECT_FALSE(a.is_open());
            EXPECT_FALSE(b.is_open());
        }
        return ended ? done.get() : BytePipeCounts{};
    }
    ~Rig() {
        if (loop.joinable()) {
            io.stop();
            loop.join();
        }
    }
};

std::string ReadAll(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

int OpenPipes() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
    }
    return n;
}

struct Way : ::testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(BytePipe, Way,
                         ::testing::Values(Mode{PipeWay::Splice, false}, Mode{PipeWay::Copy, false},
                                           Mode{PipeWay::Splice, true}, Mode{PipeWay::Copy, true}),
                         [](const auto& param) {
                             return std::string(param.param.way == PipeWay::Splice ? "Splice" : "Copy") +
                                    (param.param.take ? "Taken" : "");
                         });

// Either side may finish sending first; the other's answer still arrives, and the counts
// are what each direction delivered.
TEST_P(Way, HalfCloseFromEitherSideCarriesTheAnswer) {
    for (const bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "client ends first" : "server ends first");
        Rig r;
        const int pipesBefore = OpenPipes();
        r.Start(GetParam(), 7);
        auto& first = clientFirst ? r.client : r.server;
        auto& second = clientFirst ? r.server : r.client;
        const std::string request(100'000, 'q');
        asio::write(first, asio::buffer(request));
        std::string got(request.size(), '\0');
        asio::read(second, asio::buffer(got));
        // The bulk direction splices; the six bytes of the answer need no pipe.
        if (GetParam().way == PipeWay::Splice) {
            EXPECT_EQ(OpenPipes(), pipesBefore + 2);
        }
        first.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(ReadAll(second), "");  // ends: the pipe passed the half-close on
        EXPECT_TRUE(got == request);
        asio::write(second, asio::buffer(std::string("answer")));
        second.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(ReadAll(first), "answer");
        const auto counts = r.Finish();
        EXPECT_EQ(clientFirst ? counts.aToB : counts.bToA, request.size());
        EXPECT_EQ(clientFirst ? counts.bToA : counts.aToB, 6u);
        EXPECT_EQ(OpenPipes(), pipesBefore);
    }
}

// With moves larger than a pipe's default size, as the forwarder makes them.
TEST_P(Way, LargeTransfersBothWaysArriveByteExact) {
    Rig r;
    r.Start(GetParam(), 256 * 1024);
    const std::string up = Pattern(12 << 20, 1), down = Pattern(8 << 20, 2);
    auto send = [](tcp::socket& s, const std::string& data) {
        return std::thread([&s, &data] {
            asio::write(s, asio::buffer(data));
            s.shutdown(tcp::socket::shutdown_send);
        });
    };
    auto clientSends = send(r.client, up), serverSends = send(r.server, down);
    std::string atServer;
    std::thread serverReads([&] { atServer = ReadAll(r.server); });
    const std::string atClient = ReadAll(r.client);
    serverReads.join();
    clientSends.join();
    serverSends.join();
    EXPECT_TRUE(atServer == up);
    EXPECT_TRUE(atClient == down);
    const auto counts = r.Finish();
    EXPECT_EQ(counts.aToB, up.size());
    EXPECT_EQ(counts.bToA, down.size());
}

// An abortive close on either side, also while the other keeps sending, closes both.
TEST_P(Way, AResetClosesBothSides) {
    for (const bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "client resets" : "server resets");
        Rig r;
        r.Start(GetParam());
        auto& resets = clientResets ? r.client : r.server;
        auto& other = clientResets ? r.server : r.client;
        // The other side streams towards the one that resets, so data waits in the pipe.
        std::thread streams([&] {
            const std::string block(1 << 20, 'z');
            boost::system::error_code ec;
            while (!ec) asio::write(other, asio::buffer(block), ec);
        });
        std::string some(4096, '\0');
        asio::read(resets, asio::buffer(some));
        resets.set_option(asio::socket_base::linger(true, 0));
        resets.close();
        r.Finish(true);
        boost::system::error_code ec;
        other.shutdown(tcp::socket::shutdown_both, ec);  // ends the streaming write
        streams.join();
    }
}

// The last bytes and the end behind them reach the pipe's socket while its thread is busy,
// so one wake-up reports both: a read that comes back short must still see the end.
TEST_P(Way, AnEndThatCameWithTheLastBytesIsPassedOn) {
    struct Case {
        const char* name;
        bool clientSends;
        bool reset;  // an abortive close rather than a half-close
    };
    for (const auto& c : {Case{"client half-closes", true, false},
                          Case{"server half-closes", false, false},
                          Case{"client resets", true, true}, Case{"server resets", false, true}}) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.Start(GetParam());
        auto& sends = c.clientSends ? r.client : r.server;
        auto& other = c.clientSends ? r.server : r.client;
        // A first exchange, so the pipe waits on an edge after a short read.
        asio::write(sends, asio::buffer(std::string("ping")));
        std::string got(4, '\0');
        asio::read(other, asio::buffer(got));
        EXPECT_EQ(got, "ping");
        std::promise<void> release;
        std::promise<void> holding;
        asio::post(r.io, [&] {
            holding.set_value();
            release.get_future().wait();
        });
        holding.get_future().wait();
        asio::write(sends, asio::buffer(std::string("last")));
        if (c.reset) {
            sends.set_option(asio::socket_base::linger(true, 0));
            sends.close();
        } else {
            sends.shutdown(tcp::socket::shutdown_send);
        }
        std::this_thread::sleep_for(50ms);  // both have arrived before the pipe looks
        release.set_value();
        std::string tail;
        boost::system::error_code ec;
        asio::read(other, asio::dynamic_buffer(tail), ec);
        EXPECT_EQ(tail, "last");
        EXPECT_EQ(ec, asio::error::eof);  // the end, not the receive time-out
        if (!c.reset) {
            asio::write(other, asio::buffer(std::string("answer")));
            other.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(ReadAll(sends), "answer");
        }
        r.Finish(c.reset);
    }
}

// Cancelled while both directions wait for an edge (as an idle limit ends a relay): both
// sides are closed, so either peer sees the end.
TEST_P(Way, ACancelledPipeClosesBothSides) {
    Rig r;
    asio::cancellation_signal cancel;
    r.Start(GetParam(), 64 * 1024, cancel.slot());
    asio::write(r.client, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    asio::read(r.server, asio::buffer(got));
    asio::post(r.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    r.Finish(true);
    for (auto* peer : {&r.client, &r.server}) {
        char byte;
        boost::system::error_code ec;
        asio::read(*peer, asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);  // the end, not the receive time-out
    }
}

}  // namespace
}  // namespace qvhub::platform
