#pragma once

#include <cstddef>
#include <string_view>

// Limits on the parts of a request that the HTTP parser would otherwise hold whole, checked
// on the raw bytes before the parser sees them. No I/O.
namespace qvhub::web {

struct RequestLimits {
    std::size_t requestLine = 64 * 1024;  // beyond: 414
    std::size_t field = 32 * 1024;        // one header or trailer line; beyond: 431
    std::size_t header = 1 << 20;         // the whole header, trailers counted in; beyond: 431
    std::size_t chunkLine = 4096;         // chunk size with its extensions; beyond: 400
};

// Watches a request head as it arrives. The caller passes the same growing buffer (from
// the first byte of the request line) on every call; scanning resumes where it stopped.
class HeadGuard {
  public:
    explicit HeadGuard(const RequestLimits& limits) : limits_(limits) {}

    // 0 while the head is within the limits, else the status to answer (414 or 431).
    int Scan(std::string_view head);
    // The blank line that ends the head has been seen.
    bool Complete() const { return complete_; }
    // Bytes of the head up to and including its blank line (once complete).
    std::size_t Size() const { return end_; }

  private:
    RequestLimits limits_;
    std::size_t pos_ = 0;
    std::size_t lineStart_ = 0;
    bool firstLine_ = true;
    bool complete_ = false;
    std::size_t end_ = 0;
};

// Bytes the parser left unconsumed while inside a chunked body: a chunk-size line still
// open, or the last chunk with its trailers. 0 when within the limits, 400 for a chunk
// line that is too long, 431 for trailers too large (trailerBudget: what the header left).
int CheckChunkedRest(std::string_view rest, std::size_t trailerBudget,
                     const RequestLimits& limits);

// Transfer-Encoding of a request (all its fields joined by ","): 0 for "chunked" alone;
// 400 when the final coding is not "chunked" (the body's end would be unknown) or chunked
// comes twice; 501 for other codings before it, which the engine does not decode.
int CheckTransferEncoding(std::string_view codings);

// Empty lines that may come before a request line (CRLF or bare LF): how many bytes.
std::size_t LeadingEmptyLines(std::string_view bytes);

}  // namespace qvhub::web
