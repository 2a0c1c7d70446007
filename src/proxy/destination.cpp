#include "proxy/destination.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <iterator>

namespace qvhub::proxy {

namespace asio = boost::asio;

asio::ip::address Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool IsGlobalUnicast(const asio::ip::address& address) {
    const auto a = Unmapped(address);
    if (a.is_v4()) {
        const auto v = a.to_v4().to_uint();
        if (v == 0 || v == 0xffffffffu) return false;
        if ((v >> 24) == 127) return false;
        if ((v >> 16) == 0xa9fe) return false;     // 169.254.0.0/16
        if ((v >> 28) == 0xe) return false;        // 224.0.0.0/4
        return true;
    }
    const auto v6 = a.to_v6();
    return !(v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local());
}

std::vector<asio::ip::address> UpInterfaceAddresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.push_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::copy(std::begin(a->sin6_addr.s6_addr), std::end(a->sin6_addr.s6_addr), b.begin());
            out.push_back(Unmapped(asio::ip::address_v6(b)));
        }
    }
    ::freeifaddrs(list);
    return out;
}

asio::awaitable<Result<asio::ip::address>> ResolveOnce(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto direct = asio::ip::make_address(host, ec);
    if (!ec) co_return direct;
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto results =
        co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) co_return Fail("can't resolve domain:{}", host);
    for (const auto& r : results)
        if (Unmapped(r.endpoint().address()).is_v4()) co_return Unmapped(r.endpoint().address());
    co_return results.begin()->endpoint().address();
}

bool SameSecret(std::string_view a, std::string_view b) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> da{}, db{};
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace qvhub::proxy
