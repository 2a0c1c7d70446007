#include "core/address_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dns_message.h"
#include "core/http_client.h"
#include "core/service_config.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qvhub::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kEchoTimeoutMs = 3000;  // per service, redirects and body included
constexpr milliseconds kPauseAfterFailure{100};
constexpr milliseconds kHedgeDelay{500};    // silence after which the next service starts
constexpr std::size_t kMaxEchoBody = 1024;  // no address is longer; larger bodies fail
constexpr int kDnsTimeoutMs = 2000;

bool ParseIPv4(std::string_view s, std::uint8_t out[4]) {
    int field = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return false;
        int v = 0;
        std::size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits > 3 || v > 255) return false;
        out[field++] = static_cast<std::uint8_t>(v);
        if (field == 4) return i == s.size();
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
    }
}

struct Resolver {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

Result<Resolver> ParseResolver(std::string_view text) {
    std::string host(text);
    std::string port = "53";
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Fail("dns: bad resolver address {}", host);
        host = std::string(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return Fail("dns: bad resolver address {}", text);
            port = std::string(rest.substr(1));
        }
    } else if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = std::string(text.substr(colon + 1));
    }
    unsigned long p = 0;
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || (p = std::stoul(port)) == 0 ||
        p > 65535)
        return Fail("dns: bad resolver address {}", std::string(text));
    Resolver r;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&r.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(p));
        r.len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(p));
        r.len = sizeof(sockaddr_in6);
    } else {
        return Fail("dns: bad resolver address {}", std::string(text));
    }
    return r;
}

int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Ask(std::span<const std::string> urls, bool ipv6, const std::string& caFile,
                bool pauseAtEnd) {
    std::vector<HttpRequest> requests;
    for (const auto& url : urls) {
        HttpRequest r;
        r.url = url;
        r.timeout = milliseconds(kEchoTimeoutMs);
        r.followRedirects = true;
        r.maxBody = kMaxEchoBody;
        requests.push_back(std::move(r));
    }
    HttpClientOptions options;
    options.caFile = caFile;
    // The body counts once a reply came, also when the time limit cut it off (what was
    // read is judged, as the status is not).
    auto answer = FirstAccepted(requests, options,
                                {kHedgeDelay, kPauseAfterFailure, pauseAtEnd},
                                [&](const HttpResponse& r) {
                                    if (r.status == 0 || r.bodyOverLimit) return false;
                                    return ipv6 ? IsIPv6(r.body) : IsIPv4(r.body);
                                });
    return answer ? answer->body : std::string(ipv6 ? kNoPublicIPv6 : kNoPublicIPv4);
}

}  // namespace

bool IsIPv4(std::string_view text) {
    std::uint8_t b[4];
    return ParseIPv4(text, b);
}

bool IsIPv6(std::string_view text) {
    if (text.find(':') == std::string_view::npos || text.size() > 45 ||
        text.find('\0') != std::string_view::npos)
        return false;
    in6_addr a{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), &a) != 1) return false;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, mapped, sizeof mapped) != 0;
}

bool IsIP(std::string_view text) {
    return IsIPv4(text) || IsIPv6(text);
}

std::string AskEchoServices(std::span<const std::string> urls, bool ipv6,
                            const std::string& caFile) {
    return Ask(urls, ipv6, caFile, true);
}

std::string GetIpv4ByCurl(const std::string& url) {
    return Ask({&url, 1}, false, GetServiceConfig()->Endpoint("caFile"), false);
}

std::string GetIpv6ByCurl(const std::string& url) {
    return Ask({&url, 1}, true, GetServiceConfig()->Endpoint("caFile"), false);
}

std::string GetExternalIP() {
    const auto config = GetServiceConfig();
    return AskEchoServices(config->EndpointList("echoIPv4"), false, config->Endpoint("caFile"));
}

std::string GetExternalIPV6() {
    const auto config = GetServiceConfig();
    return AskEchoServices(config->EndpointList("echoIPv6"), true, config->Endpoint("caFile"));
}

Result<std::vector<std::string>> ResolveWithCustomDNS(std::string_view host,
                                                      std::string_view resolver) {
    auto server = ParseResolver(resolver);
    if (!server) return std::unexpected(server.error());
    std::uint16_t id = 0;
    platform::RandomBytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id});
    auto query = BuildAQuery(id, host);
    if (!query) return std::unexpected(query.error());

    platform::UniqueFd sock(::socket(server->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::string where(resolver);
    const auto failed = [&](const char* op) {
        return Fail("{} udp {}: {}", op, where, std::strerror(errno));
    };
    if (sock.get() < 0) return failed("dial");
    // Connected, so the kernel drops datagrams from any other sender.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server->addr), server->len) != 0)
        return failed("dial");

    pollfd pfd{sock.get(), POLLOUT, 0};
    int ready = ::poll(&pfd, 1, kDnsTimeoutMs);
    if (ready == 0) return Fail("write udp {}: i/o timeout", where);
    if (ready < 0 || ::send(sock.get(), query->data(), query->size(), 0) < 0)
        return failed("write");

    const auto deadline = Clock::now() + milliseconds(kDnsTimeoutMs);
    std::vector<std::uint8_t> buf(65535);
    while (true) {
        pfd = {sock.get(), POLLIN, 0};
        ready = ::poll(&pfd, 1, MillisLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failed("read");
        if (ready == 0) return Fail("read udp {}: i/o timeout", where);
        const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failed("read");
        }
        auto reply = ParseAReply({buf.data(), static_cast<std::size_t>(n)}, id);
        if (!reply) return std::unexpected(reply.error());
        if (reply->matches) return std::move(reply->addresses);
        // Anything else (a stale or forged reply) is ignored until the deadline.
    }
}

Result<std::string> GetDnsIP(std::string_view host) {
    if (IsIP(host)) return std::string(host);
    auto addresses = ResolveWithCustomDNS(host, GetServiceConfig()->Endpoint("dnsResolver"));
    if (!addresses) return std::unexpected(addresses.error());
    if (addresses->empty()) return Fail("ip is nil");
    return addresses->front();
}

Result<std::string> ExtractPort(std::string_view address) {
    const auto colon = address.rfind(':');
    const auto digits =
        colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return Fail("no port found in address: {}", std::string(address));
    return std::string(digits);
}

StartAddresses LookUpStartAddresses(std::span<const std::string> hosts) {
    auto external = std::async(std::launch::async, [] { return GetExternalIP(); });
    std::vector<std::future<Result<std::string>>> pending;
    for (const auto& h : hosts)
        pending.push_back(std::async(std::launch::async, [h] { return GetDnsIP(h); }));
    StartAddresses out;
    for (auto& f : pending)
        out.hosts.push_back(f.get());
    out.externalIP = external.get();
    return out;
}

}  // namespace qvhub::core
