#include "core/address_lookup.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request to an echo service, owned by the multi handle loop below.
struct EchoTry {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
    std::string body;
    bool tooLong = false;
    std::string caFile;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<EchoTry*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > kMaxEchoBody) {
        t->tooLong = true;
        return 0;  // ends the transfer
    }
    t->body.append(data, n);
    return n;
}

// Adds the certificates of the extra CA file to the ones the TLS library trusts already.
CURLcode AddExtraCAs(CURL*, void* sslCtx, void* user) {
    const auto* t = static_cast<const EchoTry*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (X509_STORE_load_file(store, t->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

std::unique_ptr<EchoTry> MakeTry(const std::string& url, const std::string& caFile) {
    auto t = std::make_unique<EchoTry>();
    t->easy.reset(curl_easy_init());
    if (!t->easy) return nullptr;
    t->caFile = caFile;
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kEchoTimeoutMs);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (!caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCAs);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    }
    return t;
}

// The answer of a finished request: the body counts once a reply came, also when the
// body was cut off by the time-out (what was read is judged, as the status is not).
std::string Judge(const EchoTry& t, bool ipv6) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || t.tooLong) return {};
    const bool ok = ipv6 ? IsIPv6(t.body) : IsIPv4(t.body);
    return ok ? t.body : std::string();
}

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
    const std::string failure(ipv6 ? kNoPublicIPv6 : kNoPublicIPv4);
    CurlGlobalInit();
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    if (!multi) return failure;
    // Declared after the multi handle so every request is removed before it is cleaned up.
    std::vector<std::unique_ptr<EchoTry>> active;
    struct Detach {
        CURLM* m;
        std::vector<std::unique_ptr<EchoTry>>& tries;
        ~Detach() {
            for (auto& t : tries)
                curl_multi_remove_handle(m, t->easy.get());
        }
    } detach{multi.get(), active};

    std::size_t next = 0;
    auto nextStart = Clock::now();
    while (true) {
        const auto now = Clock::now();
        if (next < urls.size() && now >= nextStart) {
            if (auto t = MakeTry(urls[next], caFile);
                t && curl_multi_add_handle(multi.get(), t->easy.get()) == CURLM_OK) {
                active.push_back(std::move(t));
                nextStart = now + kHedgeDelay;
            } else {
                nextStart = now + kPauseAfterFailure;
            }
            ++next;
        }
        if (active.empty() && next >= urls.size()) {
            // The pause follows the last failure too.
            if (auto left = MillisLeft(nextStart); pauseAtEnd && left > 0)
                std::this_thread::sleep_for(milliseconds(left));
            return failure;
        }

        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            EchoTry* done = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &done);
            auto answer = Judge(*done, ipv6);
            if (!answer.empty()) return answer;
            curl_multi_remove_handle(multi.get(), msg->easy_handle);
            std::erase_if(active, [&](const auto& t) { return t.get() == done; });
            nextStart = std::min(nextStart, Clock::now() + kPauseAfterFailure);
        }

        int wait = 100;
        if (next < urls.size()) wait = std::min(wait, MillisLeft(nextStart));
        curl_multi_poll(multi.get(), nullptr, 0, std::max(wait, 1), nullptr);
    }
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
