#include "core/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qvhub::core {
namespace {

// A TCP or UDP socket bound on loopback to a kernel-chosen port, held for the test.
class BoundSocket {
  public:
    explicit BoundSocket(int type = SOCK_STREAM, in_addr_t addr = INADDR_ANY, int port = 0,
                         bool reuse = false) {
        fd_ = ::socket(AF_INET, type, 0);
        const int one = 1;
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_ && type == SOCK_STREAM) ok_ = ::listen(fd_, 4) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~BoundSocket() { ::close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
};

TEST(CheckPortInvaildString, Cases) {
    struct Case {
        std::string text;
        int64_t port;
        bool failed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"65535", 65535, false, "success"},
        {"1", 1, false, "success"},
        {"+80", 80, false, "success"},
        {"080", 80, false, "success"},
        {"0", -1, true, "invalid(0)"},
        {"65536", -1, true, "invalid(65536)"},
        {"-80", -1, true, "invalid(-80)"},
        {"", -1, true, "illegal symbol()"},
        {" 80", -1, true, "illegal symbol( 80)"},
        {"80a", -1, true, "illegal symbol(80a)"},
        {"0x50", -1, true, "illegal symbol(0x50)"},
        {"1_000", -1, true, "illegal symbol(1_000)"},
        {"++80", -1, true, "illegal symbol(++80)"},
        {"1234567890123456789012345", -1, true, "illegal symbol(1234567890123456789012345)"},
    };
    for (const auto& c : cases) {
        auto r = CheckPortInvaildString(c.text);
        EXPECT_EQ(r.port, c.port) << c.text;
        EXPECT_EQ(r.failed, c.failed) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

TEST(PortRanges, Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"80,443,8000-9000", true},
        {"1-70000", true},
        {"0", true},
        {"+80", true},
        {"5-5", false},
        {"9-3", false},
        {"", false},
        {"80,", false},
        {"80, 443", false},
        {"-5-10", false},
        {"65536", false},
        {"1-2-3", false},
        {"a-b", false},
        {",80", false},
    };
    for (const auto& [list, valid] : cases)
        EXPECT_EQ(IsValidRanges(list), valid) << list;
}

TEST(PortRanges, Membership) {
    struct Case {
        uint16_t port;
        std::string list;
        bool in;
    };
    const std::vector<Case> cases = {
        {80, "", true},           {0, "", false},           {80, "1-79,81-90", false},
        {90, "1-79,81-90", true}, {81, "81-90", true},      {90, "81-90", true},
        {80, "x,80", true},       {80, "1-2-100,80", true}, {79, "1-2-100", false},
        {8080, "1-70000", true},  {80, "080", true},        {0, "0,0-10", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPortInRange(c.port, c.list), c.in) << c.port << " in " << c.list;
}

TEST(PortUse, SeesTakenAndFreePorts) {
    BoundSocket tcp;
    ASSERT_TRUE(tcp.ok());
    EXPECT_TRUE(PortUse(tcp.port()));
    EXPECT_TRUE(ProtocolPortUse(tcp.port(), "TCP"));
    // A port held only by loopback still cannot be listened on at the wildcard.
    BoundSocket loop(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_TRUE(loop.ok());
    EXPECT_TRUE(PortUse(loop.port()));

    BoundSocket udp(SOCK_DGRAM);
    ASSERT_TRUE(udp.ok());
    EXPECT_TRUE(ProtocolPortUse(udp.port(), "UDP"));
    // Only the exact text "UDP" selects UDP; "udp" tests TCP.
    if (!PortUse(udp.port())) {
        EXPECT_FALSE(ProtocolPortUse(udp.port(), "udp"));
    }

    EXPECT_TRUE(PortUse(-1));
    EXPECT_TRUE(PortUse(70000));
}

TEST(PortUse, PortInTimeWaitCountsAsFree) {
    // The accepting side closes first, so the TIME_WAIT entry holds the listening port;
    // the listener reuses addresses as the service's own listeners do.
    int port = 0;
    {
        BoundSocket server(SOCK_STREAM, INADDR_ANY, 0, true);
        ASSERT_TRUE(server.ok());
        port = server.port();
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int accepted = ::accept(server.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        char c;
        (void)::read(client, &c, 1);  // wait for the FIN
        ::close(client);
    }
    EXPECT_FALSE(PortUse(port));
}

TEST(PortUseByAddr, AnswersForListenersOnly) {
    BoundSocket tcp(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_TRUE(tcp.ok());
    EXPECT_TRUE(PortUseByAddr("127.0.0.1", tcp.port(), "TCP"));
    int freePort = 0;
    {
        BoundSocket gone(SOCK_STREAM, INADDR_LOOPBACK);
        freePort = gone.port();
    }
    EXPECT_FALSE(PortUseByAddr("127.0.0.1", freePort, "TCP"));
    EXPECT_FALSE(PortUseByAddr("::1", tcp.port(), "TCP"));  // brackets are the caller's job
    EXPECT_FALSE(PortUseByAddr("no-such-host.invalid", 80, "TCP"));
    // Connected UDP sends nothing: any resolvable address answers true.
    EXPECT_TRUE(PortUseByAddr("127.0.0.1", freePort, "UDP"));
}

TEST(GetValidPort, RotatesThroughListAndKeepsCursorWhenExhausted) {
    // Find three consecutive free ports high enough that nothing else asks for them.
    int base = 0;
    for (int p = 42000; p < 60000; p += 3) {
        if (!PortUse(p) && !PortUse(p + 1) && !PortUse(p + 2)) {
            base = p;
            break;
        }
    }
    ASSERT_NE(base, 0);
    const auto list = std::to_string(base) + "-" + std::to_string(base + 2);
    // The cursor starts at 10000 and moves up, so the first answer is the list's start.
    EXPECT_EQ(GetValidPort(list), base);
    EXPECT_EQ(GetValidPort(list), base + 1);
    EXPECT_EQ(GetValidPort(list), base + 2);
    EXPECT_EQ(GetValidPort(list), base);  // wrapped through 65535 and 0
    {
        BoundSocket a(SOCK_STREAM, INADDR_ANY, base), b(SOCK_STREAM, INADDR_ANY, base + 1),
            c(SOCK_STREAM, INADDR_ANY, base + 2);
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(GetValidPort(list), 0);
    }
    // The failed call left the cursor just past the last port handed out.
    EXPECT_EQ(GetValidPort(list), base + 1);
}

TEST(GetValidPort, ConcurrentCallersNeverShareAPort) {
    std::vector<uint16_t> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = GetValidPort("50000-50999"); });
    for (auto& t : threads)
        t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_NE(got.front(), 0);
}

}  // namespace
}  // namespace qvhub::core
