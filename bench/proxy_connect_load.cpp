// Connections per second through a proxy: each thread opens a connection to the proxy,
// asks for a tunnel to the target (SOCKS5 CONNECT without login, or HTTP CONNECT), waits
// for the success reply and the end of the stream (the sink closes at once), and closes;
// over and over for the given seconds.
//   proxy_connect_load socks5|http PROXY_PORT TARGET_IP TARGET_PORT THREADS SECONDS
// Prints the tunnels per second and the failures.
//
// The target is this program too:
//   proxy_connect_load sink IP PORT THREADS
// accepts and closes at once, so the sink is the side that closes first and holds the
// TIME_WAIT. Were the proxy to close first, its connects toward the one target address
// and port would wait for ports in TIME_WAIT and cap every proxy at the same rate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool SendAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool RecvExact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const auto r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool Socks5(int fd, in_addr target, std::uint16_t port) {
    const std::uint8_t greeting[] = {5, 1, 0};
    std::uint8_t reply[10];
    if (!SendAll(fd, greeting, sizeof greeting) || !RecvExact(fd, reply, 2) || reply[1] != 0)
        return false;
    std::uint8_t request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &target, 4);
    const std::uint16_t p = htons(port);
    std::memcpy(request + 8, &p, 2);
    return SendAll(fd, request, sizeof request) && RecvExact(fd, reply, 10) && reply[1] == 0;
}

bool HttpConnect(int fd, const std::string& target, std::uint16_t port) {
    const std::string head = "CONNECT " + target + ":" + std::to_string(port) +
                             " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return false;
    // Read to the end of the reply head.
    std::string got;
    char c;
    while (got.size() < 4096 && !got.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        got.push_back(c);
    }
    return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
}

int Sink(const char* ip, const char* port, int threads) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (::inet_pton(AF_INET, ip, &at.sin_addr) != 1) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("sink");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([fd] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        });
    for (auto& t : pool) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "sink") return Sink(argv[2], argv[3], std::atoi(argv[4]));
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s socks5|http PROXY_PORT TARGET_IP TARGET_PORT THREADS SECONDS\n"
                     "       %s sink IP PORT THREADS\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto proxyPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string targetText = argv[3];
    in_addr target{};
    if (::inet_pton(AF_INET, argv[3], &target) != 1) return 2;
    const auto targetPort = static_cast<std::uint16_t>(std::atoi(argv[4]));
    const int threads = std::atoi(argv[5]);
    const auto seconds = std::chrono::seconds(std::atoi(argv[6]));

    std::atomic<long> done{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + seconds;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            sockaddr_in proxy{};
            proxy.sin_family = AF_INET;
            proxy.sin_port = htons(proxyPort);
            proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (std::chrono::steady_clock::now() < end) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Closed with a reset so no TIME_WAIT piles up on the load side.
                const linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0;
                const timeval limit{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (ok)
                    ok = mode == "socks5" ? Socks5(fd, target, targetPort)
                                          : HttpConnect(fd, targetText, targetPort);
                // The sink has closed: the tunnel ends once the proxy passes that on, so the
                // proxy's side toward the sink never closes first.
                char rest[64];
                if (ok) ok = ::recv(fd, rest, sizeof rest, 0) == 0;
                ::close(fd);
                (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& t : pool) t.join();
    std::printf("%.1f %ld\n", static_cast<double>(done.load()) / static_cast<double>(seconds.count()),
                failed.load());
    return 0;
}
