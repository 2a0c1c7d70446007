#include "proxy/http_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/crypto.h"

namespace qvhub::proxy {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (Blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (Blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string First50(std::string_view s) { return std::string(s.substr(0, 50)); }

struct AbsoluteUrl {
    std::string authority;  // without user information
    std::string origin;     // path and query, "/" at least
};

// "scheme://authority/path?query#fragment"; the fragment never reaches an origin.
std::optional<AbsoluteUrl> ParseAbsoluteUrl(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    auto rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    for (unsigned char c : authority)
        if (c <= ' ' || c == 0x7f) return std::nullopt;
    auto tail = rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    std::string origin = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
    return AbsoluteUrl{std::string(authority), std::move(origin)};
}

// Hop-by-hop headers: they end at this proxy.
bool HopByHop(std::string_view name) {
    for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection",
                               "Proxy-Authorization", "Proxy-Authenticate", "TE", "Upgrade"})
        if (SameName(name, h)) return true;
    return false;
}

// What the body's framing and the origin's routing need; a "Connection" entry cannot drop them.
bool Framing(std::string_view name) {
    return SameName(name, "Host") || SameName(name, "Content-Length") ||
           SameName(name, "Transfer-Encoding");
}

// The names listed in the request's "Connection" headers.
std::vector<std::string_view> ConnectionOptions(const HttpProxyRequest& r) {
    std::vector<std::string_view> out;
    for (const auto& h : r.headers) {
        if (!SameName(h.name, "Connection")) continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            const auto comma = v.find(',');
            const auto item = Trim(v.substr(0, comma));
            if (!item.empty()) out.push_back(item);
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        }
    }
    return out;
}

}  // namespace

std::size_t HttpHeadParser::Put(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (state_ == State::kHead && taken < bytes.size()) {
        const char c = static_cast<char>(bytes[taken++]);
        head_.push_back(c);
        if (c == '\n') {
            const std::string_view h = head_;
            if (h.ends_with("\n\n") || h.ends_with("\n\r\n") || h == "\n" || h == "\r\n") {
                Finish();
                break;
            }
        }
        if (state_ == State::kHead && head_.size() >= cap_) Fail(fmt::format("http decoder data line err:{}", First50(head_)));
    }
    return taken;
}

void HttpHeadParser::Fail(std::string text) {
    error_ = std::move(text);
    state_ = State::kFailed;
}

void HttpHeadParser::Finish() {
    std::vector<std::string_view> lines;
    std::string_view rest = head_;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    const std::string_view first = lines.empty() ? std::string_view{} : lines.front();
    // Two tokens at least: the method and the target.
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < first.size();) {
        while (i < first.size() && Blank(first[i])) ++i;
        const auto start = i;
        while (i < first.size() && !Blank(first[i])) ++i;
        if (i > start) tokens.push_back(first.substr(start, i - start));
        if (tokens.size() == 2) break;
    }
    if (tokens.size() < 2) return Fail(fmt::format("http decoder data err:{}", First50(head_)));
    auto& r = request_;
    r.requestLine = std::string(first);
    r.targetAt = static_cast<std::size_t>(tokens[1].data() - first.data());
    r.method = std::string(tokens[0]);
    std::transform(r.method.begin(), r.method.end(), r.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    r.target = std::string(tokens[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.empty()) continue;
        const auto colon = line.find(':');
        // A line without a name is no header; it is not sent on either.
        if (colon == std::string_view::npos || Trim(line.substr(0, colon)).empty()) continue;
        r.headers.push_back({std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))), std::string(line)});
    }

    r.connect = r.method == "CONNECT";
    if (r.connect) {
        r.host = AddPortIfNot(r.target, "443");
    } else {
        std::string url = r.target;
        const bool originForm = url.starts_with('/');
        if (originForm) {
            const auto* host = FindHeader(r, "host");
            if (!host || host->value.empty()) return Fail("can not find HOST header");
            url = fmt::format("http://{}{}", host->value, r.target);
        }
        auto parsed = ParseAbsoluteUrl(url);
        if (!parsed) return Fail(fmt::format("parse \"{}\": invalid URL", First50(url)));
        if (originForm) {
            r.originTarget = r.target;
        } else {
            r.originTarget = std::move(parsed->origin);
            r.originHost = parsed->authority;
        }
        r.host = AddPortIfNot(std::move(parsed->authority), "80");
    }
    state_ = State::kDone;
}

std::string AddPortIfNot(std::string host, std::string_view port) {
    const bool bracketed = host.starts_with('[');
    if ((!bracketed && host.find(':') == std::string::npos) || (bracketed && host.ends_with(']'))) {
        host += ':';
        host += port;
    }
    return host;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

const HttpHeader* FindHeader(const HttpProxyRequest& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (SameName(h.name, name)) return &h;
    return nullptr;
}

ProxyAuthOutcome CheckProxyAuth(const HttpProxyRequest& r, const ProxyLoginCheck& check) {
    const HttpHeader* h = FindHeader(r, "Proxy-Authorization");
    std::string_view header = "Proxy-Authorization";
    if (!h) {
        h = FindHeader(r, "Authorization");
        header = "Authorization";
    }
    if (!h) return {ProxyAuthResult::kMissing, "can not find HOST header", {}};
    // Exactly two fields: the scheme word and the encoded credentials.
    std::vector<std::string_view> fields;
    std::string_view v = h->value;
    for (std::size_t i = 0; i < v.size();) {
        while (i < v.size() && Blank(v[i])) ++i;
        const auto start = i;
        while (i < v.size() && !Blank(v[i])) ++i;
        if (i > start) fields.push_back(v.substr(start, i - start));
    }
    if (fields.size() != 2) return {ProxyAuthResult::kMalformed, "authorization data error", header};
    const auto decoded = core::Base64Decode(fields[1]);
    if (!decoded)
        return {ProxyAuthResult::kMalformed,
                "authorization data parse error,ERR:illegal base64 data", header};
    std::string_view text = *decoded;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        (void)check(text, {});  // the same work as a wrong password
        return {ProxyAuthResult::kWrong, "basic auth fail", header};
    }
    if (!check(text.substr(0, colon), text.substr(colon + 1)))
        return {ProxyAuthResult::kWrong, "basic auth fail", header};
    return {ProxyAuthResult::kOk, {}, header};
}

std::string ForwardHead(const HttpProxyRequest& r, std::string_view credentials) {
    const auto dropped = ConnectionOptions(r);
    const auto drop = [&](std::string_view name) {
        if (HopByHop(name) || (!credentials.empty() && SameName(name, credentials))) return true;
        if (!r.originHost.empty() && SameName(name, "Host")) return true;
        if (Framing(name)) return false;
        return std::any_of(dropped.begin(), dropped.end(),
                           [&](std::string_view d) { return SameName(name, d); });
    };
    std::string_view line = r.requestLine;
    std::string out;
    out.reserve(line.size() + 64);
    if (r.connect || r.originTarget.empty()) {
        out += line;
    } else {
        out += line.substr(0, r.targetAt);
        out += r.originTarget;
        out += line.substr(std::min(line.size(), r.targetAt + r.target.size()));
    }
    out += "\r\n";
    if (!r.originHost.empty()) {
        out += "Host: ";
        out += r.originHost;
        out += "\r\n";
    }
    for (const auto& h : r.headers) {
        if (drop(h.name)) continue;
        out += h.line;
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace qvhub::proxy
