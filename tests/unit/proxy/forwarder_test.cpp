#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/settings_store.h"
#include "platform/clock.h"
#include "platform/own_connections.h"
#include "proxy/forwarder.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

template <class Socket>
void ReadTimeout(Socket& s, int seconds = 10) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One datagram, or "" after the read time-out (Asio's own receive would wait on).
std::string Receive(udp::socket& s, udp::endpoint* from = nullptr) {
    std::vector<char> buf(70'000);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const auto n = ::recvfrom(s.native_handle(), buf.data(), buf.size(), 0,
                              reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) return "";
    if (from) from->resize(len), std::memcpy(from->data(), &addr, len);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// A UDP target that answers every datagram with its tag and the datagram.
class UdpEcho {
  public:
    explicit UdpEcho(std::string tag) : tag_(std::move(tag)) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(kLoopback, 0));
        ReadTimeout(socket_, 1);
        thread_ = std::thread([this] {
            while (!stop_) {
                udp::endpoint from;
                const auto got = Receive(socket_, &from);
                if (got.empty()) continue;
                boost::system::error_code ec;
                socket_.send_to(asio::buffer(tag_ + got), from, 0, ec);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t Port() const { return socket_.local_endpoint().port(); }

  private:
    std::string tag_;
    asio::io_context io_;
    udp::socket socket_{io_};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ForwarderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(store.Load(dir / "qvhub-config.db", test::FixedDefaults()));
        forwarder = std::make_unique<PortForwarder>(store, clock, ForwardTimings{}, 2, 4);
    }
    void TearDown() override { forwarder.reset(); }

    core::ReverseProxyPort Entry(const std::string& name) {
        for (const auto& e : forwarder->Record().ReverseProxyPort)
            if (e.Name == name) return e;
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
    std::uint16_t Port(const std::string& name) { return forwarder->ListeningPort(name).value_or(0); }

    test::TempDir dir;
    core::SettingsStore store;
    platform::FakeClock clock;
    std::unique_ptr<PortForwarder> forwarder;
    asio::io_context io;
};

TEST(CheckedStatus, OwnListenerFirstThenTarget) {
    struct Case {
        bool open, target;
        std::string_view status;
    };
    for (const auto& c : {Case{true, true, kStatusRunning}, Case{true, false, kStatusTargetDown},
                          Case{false, true, kStatusPortUnused}, Case{false, false, kStatusPortUnused}}) {
        EXPECT_EQ(CheckedStatus(c.open, c.target), c.status) << c.open << c.target;
    }
}

TEST_F(ForwarderTest, TcpRelayPassesTheHalfCloseAndMarksItsLoopbackDial) {
    tcp::acceptor target(io, tcp::endpoint(kLoopback, 0));
    // Port 0: the system's choice is kept in realPort.
    ASSERT_EQ(forwarder->AddReverseProxy("web", 0, "127.0.0.1", target.local_endpoint().port(), "tcp")
                  .message,
              "success");
    const auto e = Entry("web");
    EXPECT_NE(e.RealPort, 0);
    EXPECT_EQ(e.RealPort, Port("web"));
    EXPECT_EQ(e.Status, kStatusRunning);

    tcp::socket client(io);
    client.connect(tcp::endpoint(kLoopback, e.RealPort));
    ReadTimeout(client);
    tcp::socket server = target.accept();
    ReadTimeout(server);
    const std::string request(200'000, 'r');
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
    std::string got;
    boost::system::error_code ec;
    asio::read(server, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(got == request);
    // Marked before the first byte came through, so the web engine never trusts it.
    const auto peer = server.remote_endpoint();
    EXPECT_TRUE(platform::OwnConnectionRegistry().Contains(peer.address().to_string(), peer.port()));
    asio::write(server, asio::buffer(std::string("answer after the half-close")));
    server.close();
    std::string answer;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(answer, "answer after the half-close");
}

TEST_F(ForwarderTest, ABacklogOfConnectionsIsCarriedWhole) {
    // More connections wait at once than one pass of the accept loop takes.
    constexpr int kClients = 150;
    tcp::acceptor target(io, tcp::endpoint(kLoopback, 0));
    ASSERT_EQ(forwarder->AddReverseProxy("many", 0, "127.0.0.1", target.local_endpoint().port(), "TCP")
                  .code,
              0);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(io);
        clients.back().connect(tcp::endpoint(kLoopback, Port("many")));
        ReadTimeout(clients.back());
    }
    // Raw calls: Asio's blocking calls would wait past the socket time-outs.
    ReadTimeout(target, 5);  // bounds accept too
    std::thread echo([&] {  // one byte back on each connection
        for (int i = 0; i < kClients; ++i) {
            const int fd = ::accept(target.native_handle(), nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char c = 0;
            if (::recv(fd, &c, 1, 0) == 1) (void)::send(fd, &c, 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    for (int i = 0; i < kClients; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        asio::write(clients[static_cast<std::size_t>(i)], asio::buffer(&c, 1));
    }
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        char c = 0;
        const auto n = ::recv(clients[static_cast<std::size_t>(i)].native_handle(), &c, 1, 0);
        answered += n == 1 && c == static_cast<char>('a' + i % 26);
    }
    echo.join();
    EXPECT_EQ(answered, kClients);
}

TEST_F(ForwarderTest, OnlyExactlyUdpMakesAUdpEntry) {
    UdpEcho echo("e:");
    for (const std::string protocol : {"udp", "TCP", "Udp", "x"}) {
        ASSERT_EQ(forwarder->AddReverseProxy(protocol, 0, "127.0.0.1", echo.Port(), protocol).code, 0);
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(kLoopback, Port(protocol)), ec);
        EXPECT_FALSE(ec) << protocol;
    }
    ASSERT_EQ(forwarder->AddReverseProxy("UDP", 0, "127.0.0.1", echo.Port(), "UDP").code, 0);
    udp::socket u(io, udp::endpoint(kLoopback, 0));
    ReadTimeout(u);
    u.send_to(asio::buffer(std::string("ping")), udp::endpoint(kLoopback, Port("UDP")));
    EXPECT_EQ(Receive(u), "e:ping");
}

TEST_F(ForwarderTest, UdpSessionsPerEntryCarryWholeLargeDatagrams) {
    UdpEcho one("1:"), two("2:");
    ASSERT_EQ(forwarder->AddReverseProxy("one", 0, "127.0.0.1", one.Port(), "UDP").code, 0);
    ASSERT_EQ(forwarder->AddReverseProxy("two", 0, "127.0.0.1", two.Port(), "UDP").code, 0);
    udp::socket client(io, udp::endpoint(kLoopback, 0));
    ReadTimeout(client);
    const std::string big(9000, 'd');
    for (const auto& [name, tag] : {std::pair{"one", "1:"}, std::pair{"two", "2:"}}) {
        client.send_to(asio::buffer(big), udp::endpoint(kLoopback, Port(name)));
        const auto got = Receive(client);
        EXPECT_EQ(got.size(), 9002u);
        EXPECT_TRUE(got == tag + big) << name;
    }
    // One client, two entries: a session each, towards its own target.
    EXPECT_EQ(forwarder->UdpSessionCount("one"), 1u);
    EXPECT_EQ(forwarder->UdpSessionCount("two"), 1u);

    // Stopping one entry ends only its own sessions.
    ASSERT_EQ(forwarder->StopReverseProxyService("one").code, 0);
    EXPECT_EQ(forwarder->UdpSessionCount("two"), 1u);
    client.send_to(asio::buffer(std::string("x")), udp::endpoint(kLoopback, Port("two")));
    EXPECT_EQ(Receive(client), "2:x");
}

TEST_F(ForwarderTest, ManySourcesStayWithinTheSessionCap) {
    UdpEcho echo("e:");
    ASSERT_EQ(forwarder->AddReverseProxy("u", 0, "127.0.0.1", echo.Port(), "UDP").code, 0);
    std::vector<udp::socket> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back(io, udp::endpoint(kLoopback, 0));
        ReadTimeout(clients.back());
        clients.back().send_to(asio::buffer(std::string("hi")), udp::endpoint(kLoopback, Port("u")));
        EXPECT_EQ(Receive(clients.back()), "e:hi");
    }
    EXPECT_EQ(forwarder->UdpSessionCount("u"), 4u);  // the fixture's cap
}

TEST_F(ForwarderTest, AnIdleSessionIsGoneWithinOneSweepAfterTheIdleTime) {
    UdpEcho echo("e:");
    ASSERT_EQ(forwarder->AddReverseProxy("u", 0, "127.0.0.1", echo.Port(), "UDP").code, 0);
    udp::socket client(io, udp::endpoint(kLoopback, 0));
    ReadTimeout(client);
    client.send_to(asio::buffer(std::string("hi")), udp::endpoint(kLoopback, Port("u")));
    ASSERT_EQ(Receive(client), "e:hi");
    ASSERT_EQ(forwarder->UdpSessionCount("u"), 1u);

    ASSERT_TRUE(clock.WaitForSleepers(1));  // the sweeper
    clock.Advance(300s);
    EXPECT_EQ(forwarder->SweepOnce(), 0u);  // idle exactly the limit: not yet
    clock.Advance(60s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (forwarder->UdpSessionCount("u") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(forwarder->UdpSessionCount("u"), 0u);
}

TEST_F(ForwarderTest, StatusFollowsTheOwnListenerAndTheTarget) {
    tcp::acceptor target(io, tcp::endpoint(kLoopback, 0));
    const auto targetPort = target.local_endpoint().port();
    tcp::acceptor gone(io, tcp::endpoint(kLoopback, 0));
    const auto deadPort = gone.local_endpoint().port();
    gone.close();
    // Another program holds this mapping port.
    tcp::acceptor taken(io, tcp::endpoint(tcp::v4(), 0));
    const auto takenPort = taken.local_endpoint().port();

    ASSERT_EQ(forwarder->AddReverseProxy("up", 0, "127.0.0.1", targetPort, "TCP").code, 0);
    ASSERT_EQ(forwarder->AddReverseProxy("down", 0, "127.0.0.1", deadPort, "TCP").code, 0);
    const auto held = forwarder->AddReverseProxy("held", takenPort, "127.0.0.1", targetPort, "TCP");
    EXPECT_EQ(held.code, 1);
    EXPECT_EQ(held.message, kMsgAutoStartFailed);
    EXPECT_TRUE(Entry("held").Switch);  // stored all the same
    ASSERT_EQ(forwarder->AddReverseProxy("off", 0, "127.0.0.1", deadPort, "TCP").code, 0);
    ASSERT_EQ(forwarder->StopReverseProxyService("off").code, 0);

    forwarder->CheckOnce();
    EXPECT_EQ(Entry("up").Status, kStatusRunning);
    EXPECT_EQ(Entry("down").Status, kStatusTargetDown);
    EXPECT_EQ(Entry("held").Status, kStatusPortUnused);
    EXPECT_EQ(Entry("off").Status, kStatusStopped);

    // The checker's loop runs on the injected clock.
    std::jthread checker([&](std::stop_token stop) { forwarder->AutoCheckReverseProxy(stop); });
    ASSERT_EQ(forwarder->StopReverseProxyService("up").code, 0);
    ASSERT_EQ(forwarder->StartReverseProxyService("up").code, 0);
    target.close();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Entry("up").Status != kStatusTargetDown && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Entry("up").Status, kStatusTargetDown);
}

TEST_F(ForwarderTest, OperationsAnswerByTheEntryState) {
    struct Step {
        std::function<OpAnswer()> op;
        int code;
        std::string message;
    };
    auto& f = *forwarder;
    const std::vector<Step> steps = {
        {[&] { return f.AddReverseProxy("a", 0, "127.0.0.1", 9, "TCP"); }, 0, "success"},
        {[&] { return f.AddReverseProxy("a", 0, "127.0.0.1", 9, "TCP"); }, 1, "已存在:a"},
        {[&] { return f.UpdateReverseProxy("", "a", 0, "127.0.0.1", 10, "TCP"); }, 1, "请停止后更新"},
        {[&] { return f.StartReverseProxyService("a"); }, 1, "映射端口被占用"},
        {[&] { return f.StopReverseProxyService("a"); }, 0, "success"},
        {[&] { return f.StopReverseProxyService("a"); }, 0, "success"},
        {[&] { return f.StartReverseProxyService("zz"); }, 1, "未找到:zz"},
        {[&] { return f.StopReverseProxyService("zz"); }, 1, "未找到:zz"},
        {[&] { return f.DeleteReverseProxyService(""); }, 1, "未找到:"},
        {[&] { return f.UpdateReverseProxy("", "zz", 0, "127.0.0.1", 10, "TCP"); }, 1, "未找到:zz"},
        // The web page sends the old name along: a rename.
        {[&] { return f.UpdateReverseProxy("a", "b", 0, "127.0.0.2", 10, "UDP"); }, 0, "success"},
        {[&] { return f.AddReverseProxy("c", 0, "127.0.0.1", 9, "TCP"); }, 0, "success"},
        {[&] { return f.StopReverseProxyService("c"); }, 0, "success"},
        {[&] { return f.UpdateReverseProxy("c", "b", 0, "127.0.0.1", 9, "TCP"); }, 1, "已存在:b"},
        {[&] { return f.StartReverseProxyService("b"); }, 0, "success"},
        {[&] { return f.DeleteReverseProxyService("b"); }, 0, "success"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto a = steps[i].op();
        EXPECT_EQ(a.code, steps[i].code) << "step " << i;
        EXPECT_EQ(a.message, steps[i].message) << "step " << i;
    }
    const auto r = f.Record();
    ASSERT_EQ(r.ReverseProxyPort.size(), 1u);
    EXPECT_EQ(r.ReverseProxyPort[0].Name, "c");
    EXPECT_EQ(r.Index, 1);
    EXPECT_FALSE(f.ListeningPort("b"));
}

TEST_F(ForwarderTest, AtServiceStartOnlySwitchedOnEntriesRun) {
    ASSERT_EQ(forwarder->AddReverseProxy("on", 0, "127.0.0.1", 9, "TCP").code, 0);
    ASSERT_EQ(forwarder->AddReverseProxy("off", 0, "127.0.0.1", 9, "UDP").code, 0);
    ASSERT_EQ(forwarder->StopReverseProxyService("off").code, 0);
    forwarder.reset();  // the process ends; the settings stay

    core::SettingsStore reread;
    ASSERT_TRUE(reread.Load(dir / "qvhub-config.db", test::FixedDefaults()));
    PortForwarder again(reread, clock, ForwardTimings{}, 1);
    again.StartStored();
    EXPECT_TRUE(again.ListeningPort("on"));
    EXPECT_FALSE(again.ListeningPort("off"));
    const auto r = again.Record().ReverseProxyPort;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Status, kStatusRunning);
    EXPECT_EQ(r[1].Status, kStatusStopped);
    EXPECT_FALSE(r[1].Switch);
}

}  // namespace
}  // namespace qvhub::proxy
