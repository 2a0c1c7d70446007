#include "web/request_head.h"

#include "web/form.h"

namespace qvhub::web {

int HeadGuard::Scan(std::string_view head) {
    if (complete_) return end_ > limits_.header ? 431 : 0;
    for (; pos_ < head.size(); ++pos_) {
        if (head[pos_] != '\n') continue;
        std::size_t len = pos_ - lineStart_;
        if (len > 0 && head[pos_ - 1] == '\r') --len;
        if (firstLine_) {
            if (len > limits_.requestLine) return 414;
            firstLine_ = false;
        } else if (len == 0) {
            complete_ = true;
            end_ = pos_ + 1;
            return end_ > limits_.header ? 431 : 0;
        } else if (len > limits_.field) {
            return 431;
        }
        lineStart_ = pos_ + 1;
    }
    std::size_t open = head.size() - lineStart_;
    if (firstLine_) {
        // A CR at the end may be the line's own: it counts once its LF shows otherwise.
        if (open > 0 && head.back() == '\r') --open;
        return open > limits_.requestLine ? 414 : 0;
    }
    if (open > limits_.field + 1 || head.size() > limits_.header) return 431;
    return 0;
}

int CheckChunkedRest(std::string_view rest, std::size_t trailerBudget,
                     const RequestLimits& limits) {
    // The CRLF that ends the previous chunk's data comes first.
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos) return rest.size() > limits.chunkLine + 1 ? 400 : 0;
    if (eol > limits.chunkLine + 1) return 400;
    // Only the last chunk waits with more lines after it: its trailers.
    std::string_view trailers = rest.substr(eol + 1);
    if (trailers.size() > trailerBudget) return 431;
    while (!trailers.empty()) {
        const auto end = trailers.find('\n');
        const auto len = end == std::string_view::npos ? trailers.size() : end;
        if (len > limits.field + 1) return 431;
        if (end == std::string_view::npos) break;
        trailers.remove_prefix(end + 1);
    }
    return 0;
}

int CheckTransferEncoding(std::string_view codings) {
    std::size_t chunked = 0, others = 0;
    bool lastChunked = false;
    while (true) {
        const auto comma = codings.find(',');
        const auto coding = Trim(codings.substr(0, comma));
        if (!coding.empty()) {
            lastChunked = EqualsNoCase(coding, "chunked");
            (lastChunked ? chunked : others) += 1;
        }
        if (comma == std::string_view::npos) break;
        codings.remove_prefix(comma + 1);
    }
    if (!lastChunked || chunked != 1) return 400;
    return others > 0 ? 501 : 0;
}

std::size_t LeadingEmptyLines(std::string_view bytes) {
    std::size_t n = 0;
    while (true) {
        if (bytes.substr(n).starts_with("\r\n"))
            n += 2;
        else if (bytes.substr(n).starts_with("\n"))
            n += 1;
        else
            return n;
    }
}

}  // namespace qvhub::web
