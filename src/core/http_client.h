#pragma once

// The service's one HTTP client for outgoing requests (public-address look-ups, DNS
// providers, WebDAV and cloud peers, version checks). Any method token, headers, a time
// limit per request, TLS verified against the system's CAs plus the "caFile" endpoint's,
// redirects only when asked, Basic and Digest authentication, bodies from memory, a file
// or a callback, multipart forms streamed from their parts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills buf with the next piece of a body; 0 ends it.
using BodySource = std::function<Result<std::size_t>(std::span<char> buf)>;
// Takes the reply body piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view piece)>;
// Sees the final reply's status and headers before its first body byte (a reply without
// a body never reaches it); false stops the transfer.
using HeadFn = std::function<bool(long status, const HttpHeaders& headers)>;

struct HttpPart {
    std::string name;
    std::string fileName;  // empty: a plain form field
    std::string contentType;
    std::string data;            // the content, unless one of the two below is set
    std::filesystem::path file;  // streamed from disk
    BodySource source;           // streamed from a callback, of sourceSize bytes
    std::uint64_t sourceSize = 0;
};

enum class HttpAuth { None, Basic, Digest };

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // The body: in memory, from a file, from a callback (chunked unless bodySize is
    // given), or a multipart form. At most one of them.
    std::string body;
    std::filesystem::path bodyFile;
    BodySource bodySource;
    std::optional<std::uint64_t> bodySize;
    std::vector<HttpPart> multipart;

    std::chrono::milliseconds timeout{30'000};  // the whole exchange; 0 for none
    std::chrono::milliseconds connectTimeout{0};  // 0: the library's default
    // Ends the exchange once no byte moved either way for this long; 0 for never.
    std::chrono::seconds stallTimeout{0};
    bool followRedirects = false;
    HttpAuth auth = HttpAuth::None;
    std::string username;
    std::string password;
    // Off only for peers whose protocol accepts any certificate.
    bool verifyTls = true;
    // Longer reply bodies end the transfer (bodyOverLimit); not used with a sink.
    std::size_t maxBody = std::size_t(64) << 20;
    BodySink sink;
    HeadFn onHead;
};

struct HttpResponse {
    long status = 0;      // 0 when no reply head arrived
    HttpHeaders headers;  // of the last reply (after redirects and authentication)
    std::string body;
    bool bodyOverLimit = false;
    std::string error;  // the transport's error; empty when the exchange completed

    // The first header of that name (case folded), or "".
    std::string Header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status code ("" for a code without one).
std::string_view ReasonPhrase(long status);

struct HttpClientOptions {
    // Extra CA certificates in PEM; "" for none; unset: the "caFile" endpoint of the
    // deployment settings, read at each request.
    std::optional<std::string> caFile;
    std::string userAgent = "qvhub";
};

// One logical client: one reusable handle (its connections stay open between requests).
// Requests through one client run one at a time.
class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A reply with any status is a result; a transport failure is an error, with what
    // arrived before it in *partial when given.
    Result<HttpResponse> Do(const HttpRequest& request, HttpResponse* partial = nullptr);

  private:
    HttpClientOptions options_;
    std::mutex httpClientMutex_;  // one request at a time on handle_
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Asks several services for the same thing side by side: starts them in list order, the
// next one once the running ones kept silent for `hedge` or `pauseAfterFailure` after a
// failure, and answers the first response that `accept` takes (also one cut off by its
// time limit, with what arrived). nullopt when none did; with pauseAtEnd the pause after
// the last failure is kept too.
struct RaceTiming {
    std::chrono::milliseconds hedge{500};
    std::chrono::milliseconds pauseAfterFailure{100};
    bool pauseAtEnd = true;
};
std::optional<HttpResponse> FirstAccepted(std::span<const HttpRequest> requests,
                                          const HttpClientOptions& options, RaceTiming timing,
                                          const std::function<bool(const HttpResponse&)>& accept);

}  // namespace qvhub::core
