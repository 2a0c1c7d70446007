#pragma once

// The head of a client's first request to the HTTP proxy, without sockets: read up to the
// empty line (capped), the request line, the headers, the host to dial (port rule), the
// Basic credentials and the head a plain request goes on with (origin form, no hop-by-hop
// headers, no login). Put() takes bytes up to the end of the head only; what follows (a
// request body, or bytes sent right behind a CONNECT) is left to the caller.
//
//   CONNECT host[:port] HTTP/1.1 CRLF  headers  CRLF            tunnel, port 443 by default
//   GET http://host[:port]/path HTTP/1.1 CRLF  headers  CRLF    plain, port 80 by default
//   GET /path HTTP/1.1 CRLF  Host: host[:port] CRLF ... CRLF    plain, origin form
//   header line: name ":" value; lines end in CRLF or LF

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvhub::proxy {

struct HttpHeader {
    std::string name;   // trimmed
    std::string value;  // trimmed
    std::string line;   // as sent, without its line end
};

struct HttpProxyRequest {
    std::string method;  // upper-cased
    std::string target;  // as sent
    std::string requestLine;
    std::size_t targetAt = 0;  // where the target begins in requestLine
    std::vector<HttpHeader> headers;
    bool connect = false;
    std::string host;  // what to dial, "host:port" or "[v6]:port"
    // A plain request as the origin gets it: the path and query, and the Host value when
    // the target was absolute (empty: the client's own Host header stays).
    std::string originTarget;
    std::string originHost;
};

class HttpHeadParser {
  public:
    explicit HttpHeadParser(std::size_t cap = 8192) : cap_(cap) {}

    // Bytes taken; never beyond the empty line that ends the head.
    std::size_t Put(std::span<const std::uint8_t> bytes);

    bool Done() const { return state_ == State::kDone; }
    bool Failed() const { return state_ == State::kFailed; }
    const std::string& ErrorText() const { return error_; }
    const HttpProxyRequest& Request() const { return request_; }

  private:
    enum class State { kHead, kDone, kFailed };
    void Finish();
    void Fail(std::string text);

    const std::size_t cap_;
    State state_ = State::kHead;
    std::string head_;
    HttpProxyRequest request_;
    std::string error_;
};

// Appends ":port" to a host without one (a bracketed IPv6 address without a port too).
std::string AddPortIfNot(std::string host, std::string_view port);

struct HostPort {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};
// "host:port" or "[v6]:port" with a decimal port from 0 to 65535.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The first header of that name (any letter case).
const HttpHeader* FindHeader(const HttpProxyRequest& r, std::string_view name);

enum class ProxyAuthResult {
    kOk,
    kMissing,    // no credentials: the challenge
    kMalformed,  // not "scheme value", or bad base64: closed without a reply
    kWrong,      // the refusal
};
struct ProxyAuthOutcome {
    ProxyAuthResult result = ProxyAuthResult::kMissing;
    std::string error;       // the log text
    std::string_view header;  // the header that carried the credentials
};
using ProxyLoginCheck = std::function<bool(std::string_view user, std::string_view password)>;
// "Proxy-Authorization" first, "Authorization" when it is missing.
ProxyAuthOutcome CheckProxyAuth(const HttpProxyRequest& r, const ProxyLoginCheck& check);

// The head a plain request goes out with: the request line with the target in origin form,
// a Host header naming the absolute target's authority (in place of the client's), the
// client's headers without the hop-by-hop ones (those named in "Connection" too, framing
// headers aside) and without `credentials`, the header that carried the accepted proxy
// login, then "Connection: close". The body passes unchanged, so "Transfer-Encoding"
// stays; an "Authorization" meant for the origin goes on when it was not the login.
std::string ForwardHead(const HttpProxyRequest& r, std::string_view credentials = {});

inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kProxyChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"\"\r\n\r\nUnauthorized";
inline constexpr std::string_view kProxyRefusal =
    "HTTP/1.1 407 Proxy Authentication Required\r\n\r\nUnauthorized";

}  // namespace qvhub::proxy
