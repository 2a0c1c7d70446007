#include "tunnel/one_port.h"

#include <array>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

namespace qvhub::tunnel {

namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 9> kMethods = {"GET",   "POST",    "PUT",
                                                       "DELETE", "HEAD",   "OPTIONS",
                                                       "PATCH", "CONNECT", "TRACE"};
constexpr std::array<std::string_view, 5> kBlocked = {"/qvdav", "/file-list", "/file-management",
                                                      "/download-file", "/upload"};
// A head larger than this is no request of the web interface worth reading.
constexpr std::size_t kHeadLimit = 64 * 1024;

std::string_view Text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

bool IsTLSHandshake(std::span<const std::uint8_t> c) {
    if (c.size() < 5 || c[0] != 22) return false;
    const unsigned version = (unsigned{c[1]} << 8) | c[2];
    return version >= 0x0300 && version <= 0x0304;
}

bool StartsWithHttpMethod(std::span<const std::uint8_t> chunk) {
    const auto t = Text(chunk);
    for (auto m : kMethods)
        if (t.starts_with(m)) return true;
    return false;
}

Result<std::string> HandleHTTPAndGetURL(std::span<const std::uint8_t> chunk) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    const auto t = Text(chunk);
    while (!ec && !parser.is_header_done() && used < t.size()) {
        const auto n = parser.put(boost::asio::buffer(t.data() + used, t.size() - used), ec);
        if (n == 0 && !ec) break;
        used += n;
    }
    if (ec == http::error::need_more) ec = {};
    if (ec) return Fail(ec.message());
    if (!parser.is_header_done()) return Fail("unexpected EOF");
    return std::string(parser.get().target());
}

std::optional<std::string_view> BlockedPath(std::string_view url) {
    for (auto p : kBlocked) {
        if (url == p) return p;
        if (url.size() > p.size() && url.starts_with(p) && url[p.size()] == '/') return p;
    }
    return std::nullopt;
}

std::string BlockRefusal(std::string_view url) {
    return fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
        "Request blocked: {} not allowed\r\n",
        url);
}

std::string MaskQuery(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, q + 1));
    auto rest = url.substr(q + 1);
    std::string_view fragment;
    if (const auto h = rest.find('#'); h != std::string_view::npos) {
        fragment = rest.substr(h);
        rest = rest.substr(0, h);
    }
    bool first = true;
    while (true) {
        const auto amp = rest.find('&');
        const auto part = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        if (const auto eq = part.find('='); eq != std::string_view::npos)
            out += fmt::format("{}={}", part.substr(0, eq), std::string(part.size() - eq - 1, '*'));
        else
            out += part;
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out + std::string(fragment);
}

std::string BuildFullURL(std::string_view target, std::string_view host, std::string_view scheme) {
    if (target.find("://") != std::string_view::npos && !target.starts_with("/")) return std::string(target);
    return fmt::format("{}://{}{}", scheme, host, target);
}

std::string TlsVersionToString(std::uint16_t version) {
    switch (version) {
        case 0x0301: return "TLS 1.0";
        case 0x0302: return "TLS 1.1";
        case 0x0303: return "TLS 1.2";
        case 0x0304: return "TLS 1.3";
        default: return fmt::format("Unknown ({})", version);
    }
}

}  // namespace qvhub::tunnel
