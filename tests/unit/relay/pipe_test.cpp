#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include "relay/conn.h"
#include "relay/frame.h"
#include "relay/pcrypto.h"
#include "relay/pipe.h"
#include "support/heap_in_use.h"
#include "support/run_on.h"
#include "support/split_feed.h"

namespace qvhub::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The pipes' network thread. Pipes read on a helper thread that hands blocks to this
// one, so the loop closes every connection and lets its pipes end before it stops.
struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<ConnPtr> conns;  // the test thread's only
    std::atomic<int> pipes{0};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        for (auto& c : conns) c->Close();
        for (int i = 0; pipes > 0 && i < 2000; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pipes, 0) << "a pipe outlived its connections";
        guard.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    T Run(asio::awaitable<T> a) {
        return test::RunOn(io, std::move(a), 20s);
    }
};

// A connection whose one end is a Conn on the loop and whose other end the test drives
// with blocking calls (reads give up after 10 s).
struct Peer {
    ConnPtr conn;
    asio::io_context sync;
    tcp::socket socket{sync};

    explicit Peer(Loop& loop) {
        tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        socket.connect(acceptor.local_endpoint());
        conn = std::make_shared<Conn>(acceptor.accept());
        loop.conns.push_back(conn);
        timeval tv{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Send(std::span<const std::uint8_t> b) { asio::write(socket, asio::buffer(b.data(), b.size())); }
    void Send(const std::string& s) { Send(test::Bytes(s)); }
    Bytes Read(std::size_t n) {
        Bytes out(n);
        boost::system::error_code ec;
        const std::size_t got = asio::read(socket, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
    // True when the other end closed (end of stream or reset), within the read time-out;
    // bytes before the end are dropped.
    bool SeesEnd() {
        std::vector<std::uint8_t> b(64 * 1024);
        boost::system::error_code ec;
        for (;;) {
            socket.read_some(asio::buffer(b), ec);
            if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
        }
    }
};

// Two connected Conns on the loop, as a work connection seen from both installations.
std::pair<ConnPtr, ConnPtr> Wire(Loop& loop) {
    tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(loop.io);
    a.connect(acceptor.local_endpoint());
    auto b = acceptor.accept();
    std::pair<ConnPtr, ConnPtr> wire{std::make_shared<Conn>(std::move(a)), std::make_shared<Conn>(std::move(b))};
    loop.conns.push_back(wire.first);
    loop.conns.push_back(wire.second);
    return wire;
}

Bytes Random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen() % 7 == 0 ? gen() : 'a' + gen() % 4);
    return out;
}

void Spawn(Loop& loop, ConnPtr plain, ConnPtr framed, BaseConf conf, std::string token) {
    ++loop.pipes;
    asio::co_spawn(loop.io, DataInteraction(plain, framed, conf, token),
                   [&loop](std::exception_ptr) { --loop.pipes; });
}

// Reads frames from a raw peer until `dataBytes` of payload or the end.
std::vector<Bytes> ReadFrames(Peer& p, std::size_t frames) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < frames; ++i) {
        Bytes head = p.Read(4);
        if (head.size() < 4) break;
        const std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                              (std::size_t(head[2]) << 8) | head[3];
        out.push_back(p.Read(n));
    }
    return out;
}

// A visitor and a target joined by both installations' pipes over one work connection.
struct TwoHops {
    Peer outside, target;
    TwoHops(Loop& loop, const BaseConf& conf) : outside(loop), target(loop) {
        auto [serverWork, clientWork] = Wire(loop);
        Spawn(loop, outside.conn, serverWork, conf, "abcdefgh");
        Spawn(loop, target.conn, clientWork, conf, "abcdefgh");
    }
};

TEST(DataInteraction, CarriesBothWaysInEveryFlagCombination) {
    for (int flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE(flags);
        Loop loop;
        TwoHops hops(loop, {"8080", "tcp", 8080, (flags & 1) != 0, (flags & 2) != 0});
        auto& [outside, target] = hops;

        const Bytes up = Random(200'000, 1), down = Random(70'001, 2);
        std::thread writer([&] { outside.Send(up); });
        target.Send(down);
        EXPECT_EQ(target.Read(up.size()), up);
        EXPECT_EQ(outside.Read(down.size()), down);
        writer.join();

        // Either end closing closes the other.
        Peer& closer = flags % 2 ? outside : target;
        Peer& other = flags % 2 ? target : outside;
        closer.socket.close();
        EXPECT_TRUE(other.SeesEnd());
    }
}

// A reader that takes a little at a time through a small receive buffer keeps both pipes'
// writers blocked part-way through their blocks, over and over: every byte still arrives,
// in order, in every flag combination.
TEST(DataInteraction, ASlowReaderGetsEveryByteInOrder) {
    for (int flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE(flags);
        Loop loop;
        TwoHops hops(loop, {"8080", "tcp", 8080, (flags & 1) != 0, (flags & 2) != 0});
        auto& [outside, target] = hops;
        outside.socket.set_option(asio::socket_base::receive_buffer_size(8192));

        const Bytes down = Random(200'000, 5);
        std::thread writer([&] { target.Send(down); });
        Bytes got;
        std::vector<std::uint8_t> piece(3000);
        while (got.size() < down.size()) {
            boost::system::error_code ec;
            const std::size_t n = outside.socket.read_some(asio::buffer(piece), ec);
            if (ec) break;
            got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        writer.join();
        EXPECT_TRUE(got == down) << got.size() << " of " << down.size() << " bytes";
    }
}

// The sender ends while its bytes still fill both hops (the target reads nothing yet):
// they all reach the target before the end does.
TEST(DataInteraction, TheEndFollowsEveryByteInFlight) {
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt);
        Loop loop;
        TwoHops hops(loop, {"8080", "tcp", 8080, encrypt, false});
        auto& [outside, target] = hops;

        const Bytes up = Random(1'000'000, 4);
        std::thread writer([&] {
            outside.Send(up);
            outside.socket.shutdown(tcp::socket::shutdown_send);
        });
        std::this_thread::sleep_for(300ms);  // the target reads nothing meanwhile
        EXPECT_EQ(target.Read(up.size()), up);
        EXPECT_TRUE(target.SeesEnd());
        writer.join();
    }
}

// Both directions blocked on full writes (nobody reads at either end): closing one end
// still ends both pipes.
TEST(DataInteraction, ClosingAnEndStopsPipesBlockedOnFullWrites) {
    Loop loop;
    TwoHops hops(loop, {"8080", "tcp", 8080, false, false});
    auto& [outside, target] = hops;

    const Bytes bulk = Random(8'000'000, 5);
    auto flood = [&bulk](Peer& p) {
        boost::system::error_code ec;
        asio::write(p.socket, asio::buffer(bulk), ec);  // fails once the pipe is gone
    };
    std::thread up([&] { flood(outside); }), down([&] { flood(target); });
    std::this_thread::sleep_for(500ms);
    target.socket.shutdown(tcp::socket::shutdown_both);  // wakes its blocked writer too
    EXPECT_TRUE(outside.SeesEnd());
    up.join();
    down.join();
}

// Bytes waiting in a socket's receive and send queues.
std::size_t Queued(int fd) {
    int in = 0, out = 0;
    ::ioctl(fd, SIOCINQ, &in);
    ::ioctl(fd, SIOCOUTQ, &out);
    return static_cast<std::size_t>(std::max(in, 0) + std::max(out, 0));
}

// Frames of `data` as the other installation's pipe sends them.
Bytes FramesOf(const Bytes& data, bool encrypt) {
    Pcrypto p;
    EXPECT_TRUE(p.Init("abcdefgh"));
    Bytes out, sealed;
    for (std::size_t at = 0; at < data.size(); at += kFrameData) {
        std::span<const std::uint8_t> payload(data.data() + at, std::min(kFrameData, data.size() - at));
        if (encrypt) {
            EXPECT_TRUE(p.Encrypt(payload, sealed));
            payload = sealed;
        }
        AppendFrame(out, payload);
    }
    return out;
}

// The data of frames read from `p` until `n` bytes came (or the stream broke).
Bytes ReadData(Peer& p, std::size_t n, bool encrypt) {
    Pcrypto crypto;
    EXPECT_TRUE(crypto.Init("abcdefgh"));
    Bytes out, opened;
    while (out.size() < n) {
        const Bytes head = p.Read(4);
        if (head.size() < 4) break;
        const std::size_t len = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                                (std::size_t(head[2]) << 8) | head[3];
        Bytes payload = p.Read(len);
        if (payload.size() < len) break;
        if (encrypt) {
            if (!crypto.Decrypt(payload, opened)) break;
            payload = opened;
        }
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// One pipe whose destination's peer stops reading while its source's peer sends far more
// than the sockets between them hold: once the sender is stuck, the pipe itself holds only
// a small bound of what it read (what it read, less what the destination's queues hold);
// once the destination reads again, every byte arrives in order, and then the source's
// end (closed or reset) reaches it.
TEST(DataInteraction, ABlockedDestinationHoldsLittleAndLosesNothing) {
    constexpr std::size_t kHeldBound = 32 * 1024;
    struct Case {
        bool sending;  // plain to framed, else framed to plain
        bool encrypt;
        bool reset;  // the source ends with a reset, else with its end of stream
    } cases[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("sending {} encrypt {} reset {}", c.sending, c.encrypt, c.reset));
        Loop loop;
        Peer plain(loop), framed(loop);
        Peer& from = c.sending ? plain : framed;
        Peer& to = c.sending ? framed : plain;
        // The source's queues small, so that the sender gets stuck soon.
        from.socket.set_option(asio::socket_base::send_buffer_size(65536));
        const int small = 65536;
        ::setsockopt(from.conn->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        Spawn(loop, plain.conn, framed.conn, {"n", "tcp", 1, c.encrypt, false}, "abcdefgh");

        const Bytes data = Random(16'000'000, 7);
        const Bytes wire = c.sending ? data : FramesOf(data, c.encrypt);
        // Writes that never block, so that `sent` counts every byte the kernel took.
        from.socket.non_blocking(true);
        std::atomic<std::size_t> sent{0};
        std::thread writer([&] {
            boost::system::error_code ec;
            while (sent < wire.size()) {
                const std::size_t n = std::min<std::size_t>(65536, wire.size() - sent);
                sent += from.socket.write_some(asio::buffer(wire.data() + sent, n), ec);
                if (ec == asio::error::would_block) {
                    from.socket.wait(tcp::socket::wait_write, ec);
                } else if (ec) {
                    break;
                }
            }
        });
        // Stuck: nothing more went out for a while.
        std::size_t last = 0;
        for (int still = 0, i = 0; still < 6 && i < 400; ++i) {
            std::this_thread::sleep_for(50ms);
            still = sent == last ? still + 1 : 0;
            last = sent;
        }
        EXPECT_LT(sent, wire.size()) << "the sockets held everything";
        // Data bytes per wire byte on the framed side.
        const double perFramed = c.encrypt ? 5120.0 / 5140 : 5120.0 / 5124;
        const double read = double(sent - Queued(from.socket.native_handle()) - Queued(from.conn->Descriptor())) *
                            (c.sending ? 1.0 : perFramed);
        const double passed = double(Queued(to.socket.native_handle()) + Queued(to.conn->Descriptor())) *
                              (c.sending ? perFramed : 1.0);
        EXPECT_LT(read - passed, double(kHeldBound)) << "read " << read << ", passed on " << passed;

        // The destination reads again: all of it, in order.
        const Bytes got = c.sending ? ReadData(to, data.size(), c.encrypt) : to.Read(data.size());
        writer.join();
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

        if (c.reset) from.socket.set_option(asio::socket_base::linger(true, 0));
        from.socket.close();
        EXPECT_TRUE(to.SeesEnd());
    }
}

// Pipes whose destinations' peers read nothing while their sources' peers send without
// end: each one held open costs little memory, its buffers' spare room included. Counted
// as the growth from one such pipe to nine, so what the first one set up is left out; and
// the bytes they read that their destinations did not take are about one small read each.
TEST(DataInteraction, HeldOpenPipesKeepLittleMemory) {
    constexpr std::size_t kPerPipeBound = 48 * 1024;
    constexpr std::size_t kHeldPerPipeBound = 5 * 1024;
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "plain to framed" : "framed to plain");
        Loop loop;
        const Bytes wire = sending ? Random(16'000'000, 8) : FramesOf(Random(16'000'000, 8), true);
        struct Held {
            std::unique_ptr<Peer> plain, framed;
            std::size_t sent = 0;
        };
        std::vector<Held> pipes(9);
        for (auto& h : pipes) {
            h.plain = std::make_unique<Peer>(loop);
            h.framed = std::make_unique<Peer>(loop);
            Peer& from = sending ? *h.plain : *h.framed;
            from.socket.non_blocking(true);
        }
        // Sends on every started pipe until none takes more for a while.
        auto fill = [&](std::size_t started) {
            for (int still = 0, i = 0; still < 6 && i < 600; ++i) {
                bool moved = false;
                for (std::size_t k = 0; k < started; ++k) {
                    Peer& from = sending ? *pipes[k].plain : *pipes[k].framed;
                    boost::system::error_code ec;
                    while (!ec && pipes[k].sent < wire.size()) {
                        const std::size_t n = std::min<std::size_t>(65536, wire.size() - pipes[k].sent);
                        const std::size_t took = from.socket.write_some(asio::buffer(wire.data() + pipes[k].sent, n), ec);
                        pipes[k].sent += took;
                        moved = moved || took > 0;
                    }
                }
                still = moved ? 0 : still + 1;
                std::this_thread::sleep_for(50ms);
            }
        };
        auto start = [&](std::size_t k) {
            Spawn(loop, pipes[k].plain->conn, pipes[k].framed->conn, {"n", "tcp", 1, true, false}, "abcdefgh");
        };
        start(0);
        fill(1);
        const std::size_t one = test::HeapInUse();
        for (std::size_t k = 1; k < pipes.size(); ++k) start(k);
        fill(pipes.size());
        const std::size_t nine = test::HeapInUse();
        // What the pipes read and their destinations refused: about one small read each.
        const double held = double(platform::PacedBlockBytes()) / double(pipes.size());
        EXPECT_LT(held, double(kHeldPerPipeBound)) << held << " bytes kept per pipe";
        for (const auto& h : pipes) EXPECT_LT(h.sent, wire.size()) << "the sockets held everything";
        const double per = (double(nine) - double(one)) / double(pipes.size() - 1);
        EXPECT_LT(per, double(kPerPipeBound)) << per << " per pipe; " << one << " heap bytes with one pipe held, " << nine << " with nine";
    }
}

TEST(DataInteraction, FramesOnTheWire) {
    struct Case {
        bool encrypt, gzip;
        std::size_t data;
    } cases[] = {{false, false, 12000}, {false, true, 12000}, {true, false, 16}, {true, true, 5121}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("encrypt {} gzip {} data {}", c.encrypt, c.gzip, c.data));
        Loop loop;
        Peer outside(loop), relay(loop);
        const Bytes data = Random(c.data, 3);
        outside.Send(data);  // all of it waits before the pipe's first read
        std::this_thread::sleep_for(100ms);
        Spawn(loop, outside.conn, relay.conn, {"n", "tcp", 1, c.encrypt, c.gzip}, "abcdefgh");
        const std::size_t count = (c.data + kFrameData - 1) / kFrameData;
        auto frames = ReadFrames(relay, count);
        ASSERT_EQ(frames.size(), count);
        Pcrypto p;
        ASSERT_TRUE(p.Init("abcdefgh"));
        Bytes joined;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            Bytes payload = frames[i], tmp;
            if (c.encrypt) {
                EXPECT_EQ(payload.size() % 16, 0u);
                ASSERT_TRUE(p.Decrypt(payload, tmp));
                payload = tmp;
            }
            if (c.gzip) {
                ASSERT_GE(payload.size(), 6u);
                EXPECT_EQ(payload[0], 0x1f);
                EXPECT_EQ(payload[1], 0x8b);
                EXPECT_EQ(Bytes(payload.end() - 4, payload.end()), (Bytes{0, 0, 0xff, 0xff}));
                ASSERT_TRUE(p.Decompression(payload, tmp));
                payload = tmp;
            }
            EXPECT_EQ(payload.size(), std::min(kFrameData, c.data - i * kFrameData));
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        EXPECT_EQ(joined, data);
        if (!c.encrypt && !c.gzip) {
            EXPECT_EQ(frames[0].size(), 5120u);
            EXPECT_EQ(frames[1].size(), 5120u);
            EXPECT_EQ(frames[2].size(), 1760u);
        }
        if (c.encrypt && !c.gzip) {
            EXPECT_EQ(frames[0].size(), 32u);
        }
    }
}

std::string Framed(const std::string& payload) {
    Bytes out;
    AppendFrame(out, test::Bytes(payload));
    return {out.begin(), out.end()};
}

TEST(DataInteraction, FrameBytesBehindTheLoginLineAreCarried) {
    Loop loop;
    Peer outside(loop), client(loop);
    client.Send("{\"type\":1}\n" + Framed("hello") + Framed("") + Framed(" world"));
    auto line = loop.Run(client.conn->ReadLine());
    EXPECT_EQ(line.text, "{\"type\":1}\n");
    Spawn(loop, outside.conn, client.conn, {"n", "tcp", 1, false, false}, "abcdefgh");
    const std::string want = "hello world";
    EXPECT_EQ(outside.Read(want.size()), Bytes(want.begin(), want.end()));
    // The empty frame did not end the pipe.
    client.Send(Framed("!"));
    EXPECT_EQ(outside.Read(1), Bytes{'!'});
}

TEST(DataInteraction, BadInputStopsThePipe) {
    struct Case {
        const char* name;
        std::string token;
        bool encrypt, gzip;
        std::string frames;  // sent by the relay side
    } cases[] = {
        {"empty frame, encrypted", "abcdefgh", true, false, Framed("")},
        {"misaligned cipher text", "abcdefgh", true, false, Framed("0123456789")},
        {"not gzip", "abcdefgh", false, true, Framed("plain")},
        {"length past the limit", "abcdefgh", false, false, std::string("\x00\x01\x00\x01", 4)},
        {"token of 32 bytes, flags off", std::string(32, 't'), false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        Peer outside(loop), relay(loop);
        Spawn(loop, outside.conn, relay.conn, {"n", "tcp", 1, c.encrypt, c.gzip}, c.token);
        if (!c.frames.empty()) relay.Send(c.frames);
        EXPECT_TRUE(outside.SeesEnd());
        EXPECT_TRUE(relay.SeesEnd());
    }
}

TEST(Conn, ReadLineKeepsTheNewlineAndMarksTheEnd) {
    Loop loop;
    Peer p(loop);
    p.Send("abc\nabc");
    auto first = loop.Run(p.conn->ReadLine());
    EXPECT_EQ(first.text, "abc\n");
    EXPECT_FALSE(first.ec);
    p.socket.shutdown(tcp::socket::shutdown_send);
    auto second = loop.Run(p.conn->ReadLine());
    EXPECT_EQ(second.text, "abc");
    EXPECT_EQ(second.ec, asio::error::eof);
    EXPECT_TRUE(p.conn->IsClosed());

    Peer q(loop);
    q.Send(std::string(100, 'x'));
    auto tooLong = loop.Run(q.conn->ReadLine(64));
    EXPECT_EQ(tooLong.ec, boost::system::errc::message_size);
    EXPECT_FALSE(q.conn->IsClosed());
    // Closing twice, from two threads at once, closes once.
    std::thread other([&] { q.conn->Close(); });
    q.conn->Close();
    other.join();
    EXPECT_TRUE(q.conn->IsClosed());
    EXPECT_TRUE(q.SeesEnd());
}

TEST(Listener, ClosedListenerAnswersChannelCloseAndDropsTheHandOver) {
    Loop loop;
    auto l = Listener::Listen(loop.io.get_executor(), "127.0.0.1", 0, 100ms);
    ASSERT_TRUE(l);
    asio::io_context sync;
    tcp::socket waiting(sync);
    waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*l)->Port()));
    std::this_thread::sleep_for(100ms);  // accepted and waiting for a taker
    (*l)->Close();
    auto r = loop.Run((*l)->Accept());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "channel close");
    timeval tv{10, 0};
    ::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t b;
    boost::system::error_code ec;
    waiting.read_some(asio::buffer(&b, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    (*l)->Close();  // again: nothing
}

TEST(Listener, HandsOverAndDials) {
    Loop loop;
    auto l = Listener::Listen(loop.io.get_executor(), "127.0.0.1", 0, 100ms);
    ASSERT_TRUE(l);
    auto dialed = loop.Run(ConnectServer(loop.io.get_executor(), "127.0.0.1", (*l)->Port()));
    ASSERT_TRUE(dialed);
    auto accepted = loop.Run((*l)->Accept());
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->GetRemoteAddr(), (*dialed)->GetLocalAddr());
    EXPECT_FALSE(Listener::Listen(loop.io.get_executor(), "127.0.0.1", (*l)->Port(), 100ms));
    (*l)->Close();
    (*dialed)->Close();
    (*accepted)->Close();
}

}  // namespace
}  // namespace qvhub::relay
