#include "web/cross_site.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "web/route_tables.h"

namespace qvhub::web {
namespace {

constexpr std::string_view kCrossSiteKey = "crossSite";

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

// "host[:port]" in lower case without the scheme's default port, so "a:80" and "a" are
// one place over http.
std::string Place(std::string_view scheme, std::string_view authority) {
    std::string out = Lower(authority);
    const std::string_view dflt = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    if (!dflt.empty() && out.ends_with(dflt) && out.size() > dflt.size())
        out.resize(out.size() - dflt.size());
    return out;
}

struct Source {
    std::string origin;  // "scheme://authority", lower case
    std::string place;   // Place() of it
};

// The origin of an Origin or Referer value; none when it cannot be read.
std::optional<Source> ReadSource(std::string_view value) {
    const auto sep = value.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string scheme = Lower(value.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                   ch == '-' || ch == '.';
        }))
        return std::nullopt;
    auto rest = value.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    return Source{scheme + "://" + Lower(authority), Place(scheme, authority)};
}

bool Allowed(const Source& s, std::span<const std::string> allowedOrigins) {
    return std::any_of(allowedOrigins.begin(), allowedOrigins.end(), [&](const std::string& a) {
        std::string_view entry = a;
        while (entry.ends_with('/'))
            entry.remove_suffix(1);
        return Lower(entry) == s.origin;
    });
}

// Whether the value names a place other than the request's own and no allowed origin.
bool OtherPlace(const Request& r, std::string_view value,
                std::span<const std::string> allowedOrigins) {
    const auto source = ReadSource(value);
    if (!source) return true;
    if (source->place == Place(r.scheme, r.Host())) return false;
    return !Allowed(*source, allowedOrigins);
}

}  // namespace

bool FromOtherSite(const Request& r, std::span<const std::string> allowedOrigins) {
    if (const auto* origin = FindHeaderField(r.headers, "Origin"); origin && !origin->empty())
        return OtherPlace(r, *origin, allowedOrigins);
    if (const auto* referer = FindHeaderField(r.headers, "Referer"); referer && !referer->empty())
        return OtherPlace(r, *referer, allowedOrigins);
    const auto* site = FindHeaderField(r.headers, "Sec-Fetch-Site");
    return site && Lower(*site) == "cross-site";
}

bool ChangesState(std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD" && method != "OPTIONS") return true;
    if (method != "GET") return false;
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    const auto gets = StateChangingGets();
    return std::find(gets.begin(), gets.end(), path) != gets.end();
}

bool LoopbackHost(std::string_view host) {
    if (host.empty()) return true;
    std::string name = Lower(host);
    if (name.starts_with('[')) {
        const auto close = name.find(']');
        if (close == std::string::npos) return false;
        const auto after = std::string_view(name).substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        name = name.substr(1, close - 1);
        in6_addr a6{};
        return ::inet_pton(AF_INET6, name.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost") return true;
    in_addr a4{};
    return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

Handler CrossSiteGuard(std::vector<std::string> allowedOrigins) {
    return [allowed = std::move(allowedOrigins)](Context& c) {
        if (ChangesState(c.request.method, c.request.path) && FromOtherSite(c.request, allowed))
            c.Set(std::string(kCrossSiteKey), "1");
        c.Next();
    };
}

bool MarkedCrossSite(const Context& c) {
    return c.Get(kCrossSiteKey).has_value();
}

}  // namespace qvhub::web
