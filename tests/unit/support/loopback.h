#pragma once

// Plain blocking loopback sockets for tests that play the far end of a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qvhub::test {

using Bytes = std::vector<std::uint8_t>;

// A plain loopback socket, closed on destruction.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        Reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool Ready(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
};

inline Fd Listen(std::uint16_t& port, int backlog = 16) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, backlog), 0);
    socklen_t n = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return s;
}

inline std::optional<Fd> Accept(const Fd& listener, std::chrono::milliseconds wait) {
    if (!listener.Ready(wait)) return std::nullopt;
    return Fd(::accept(listener.fd, nullptr, nullptr));
}

// Bytes until `n` have come or the wait ends (fewer at the end of the stream).
inline Bytes ReadSome(const Fd& s, std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0) || !s.Ready(left)) break;
        std::uint8_t buf[8192];
        const auto got = ::recv(s.fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// n bytes counting modulo `mod`, so a lost or misplaced piece shows.
inline Bytes Counting(std::size_t n, int mod) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % static_cast<std::size_t>(mod));
    return b;
}

}  // namespace qvhub::test
