#include "core/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/values.h"
#include "platform/unique_fd.h"

namespace qvhub::core {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto pos = s.find(sep);
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 1);
    }
}

// Binds the wildcard address, dual-stack where the host has IPv6, as the service's own
// listeners do; SO_REUSEADDR so a port in TIME_WAIT does not count as taken.
bool WildcardBindFails(std::int64_t port, int type) {
    if (port < 0 || port > 65535) return true;
    const auto p = htons(static_cast<std::uint16_t>(port));
    const int one = 1, zero = 0;
    platform::UniqueFd s6(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    if (s6.get() >= 0) {
        ::setsockopt(s6.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(s6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = p;
        if (::bind(s6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return true;
        return type == SOCK_STREAM && ::listen(s6.get(), 1) != 0;
    }
    platform::UniqueFd s4(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (s4.get() < 0) return true;
    ::setsockopt(s4.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = p;
    if (::bind(s4.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return true;
    return type == SOCK_STREAM && ::listen(s4.get(), 1) != 0;
}

bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, timeoutMs) != 1) return false;
    int err = 0;
    socklen_t errLen = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

std::mutex portCursorMutex;
std::uint16_t portCursor = 10000;  // guarded by portCursorMutex

}  // namespace

PortCheck CheckPortInvaildString(std::string_view text) {
    auto v = ParseDecimalInt(text);
    if (!v) return {-1, true, "illegal symbol(" + std::string(text) + ")"};
    if (*v < 1 || *v > 65535) return {-1, true, "invalid(" + std::string(text) + ")"};
    return {*v, false, "success"};
}

bool PortUse(std::int64_t port) {
    return WildcardBindFails(port, SOCK_STREAM);
}

bool ProtocolPortUse(std::int64_t port, std::string_view protocol) {
    return WildcardBindFails(port, protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM);
}

bool PortUseByAddr(std::string_view host, std::int64_t port, std::string_view protocol) {
    std::string h(host);
    if (h.starts_with('[')) {
        if (!h.ends_with(']')) return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // an IPv6 literal without brackets is not an address
    }
    if (port < 0 || port > 65535) return false;
    const bool udp = protocol == "UDP";
    addrinfo hints{};
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* res = nullptr;
    const auto service = std::to_string(port);
    if (::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res) != 0)
        return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        platform::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) continue;
        if (udp ? ::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0
                : ConnectWithin(s.get(), a->ai_addr, a->ai_addrlen, 1000))
            return true;
    }
    return false;
}

bool isValidRange(std::string_view item) {
    if (item.find('-') == std::string_view::npos) {
        if (item.starts_with('-')) return false;
        auto v = ParseDecimalInt(item);
        return v && *v >= 0 && *v <= 65535;
    }
    auto pieces = Split(item, '-');
    if (pieces.size() != 2) return false;
    auto first = ParseDecimalInt(pieces[0]);
    auto second = ParseDecimalInt(pieces[1]);
    return first && second && *first < *second;
}

bool IsValidRanges(std::string_view list) {
    for (auto piece : Split(list, ','))
        if (!isValidRange(piece)) return false;
    return true;
}

bool IsPortInRange(std::uint16_t port, std::string_view list) {
    if (port == 0) return false;
    if (list.empty()) return true;
    for (auto item : Split(list, ',')) {
        if (item.find('-') == std::string_view::npos) {
            if (auto v = ParseDecimalInt(item); v && *v == port) return true;
            continue;
        }
        auto pieces = Split(item, '-');
        if (pieces.size() != 2) continue;
        auto first = ParseDecimalInt(pieces[0]);
        auto second = ParseDecimalInt(pieces[1]);
        if (first && second && *first <= port && port <= *second) return true;
    }
    return false;
}

std::uint16_t GetValidPort(std::string_view list) {
    std::lock_guard lock(portCursorMutex);
    const std::uint16_t start = portCursor;
    do {
        const std::uint16_t candidate = portCursor;
        ++portCursor;  // wraps 65535 to 0
        if (IsPortInRange(candidate, list) && !PortUse(candidate)) return candidate;
    } while (portCursor != start);
    return 0;
}

}  // namespace qvhub::core
