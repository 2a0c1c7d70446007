#include "web/form.h"

#include <algorithm>
#include <cctype>

namespace qvhub::web {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}


std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeUrlPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : path) {
        if (std::isalnum(ch) ||
            std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(ch)) !=
                std::string_view::npos) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

Fields ParseQuery(std::string_view text) {
    Fields out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = PercentDecode(pair.substr(0, eq), true);
        auto value = PercentDecode(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) continue;
        out.push_back({std::move(*key), std::move(*value)});
    }
    return out;
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
    auto semi = value.find(';');
    while (semi != std::string_view::npos) {
        value.remove_prefix(semi + 1);
        value = Trim(value);
        auto eq = value.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto name = Trim(value.substr(0, eq));
        value.remove_prefix(eq + 1);
        value = Trim(value);
        std::string v;
        if (!value.empty() && value.front() == '"') {
            std::size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                v += value[i];
            }
            value.remove_prefix(std::min(value.size(), i + 1));
            semi = value.find(';');
        } else {
            semi = value.find(';');
            v = std::string(Trim(value.substr(0, semi)));
        }
        if (EqualsNoCase(name, param)) return v;
    }
    return std::nullopt;
}

std::string MediaType(std::string_view contentType) {
    std::string out(Trim(contentType.substr(0, contentType.find(';'))));
    for (auto& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

MultipartParser::MultipartParser(std::string_view boundary, Callbacks callbacks)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n--" + std::string(boundary)),
      cb_(std::move(callbacks)) {}

Status MultipartParser::Feed(std::string_view data) {
    if (state_ == State::Done) return {};  // epilogue is ignored
    buf_.append(data);
    return Run();
}

Status MultipartParser::Run() {
    while (true) {
        switch (state_) {
            case State::Preamble: {
                // The first boundary may start the body or follow a preamble line; "--boundary"
                // counts only at the very start, never where a trimmed buffer begins.
                if (atBodyStart_) {
                    const auto seen = std::min(buf_.size(), dashBoundary_.size());
                    if (buf_.compare(0, seen, dashBoundary_, 0, seen) == 0) {
                        if (seen < dashBoundary_.size()) return {};
                        buf_.erase(0, dashBoundary_.size());
                        atBodyStart_ = false;
                        state_ = State::AfterBoundary;
                        break;
                    }
                    atBodyStart_ = false;
                }
                auto pos = buf_.find(delimiter_);
                if (pos == std::string::npos) {
                    if (buf_.size() > delimiter_.size())
                        buf_.erase(0, buf_.size() - delimiter_.size());
                    return {};
                }
                buf_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                // "--" ends the form; otherwise blanks (at most kMaxBoundaryPadding) and a
                // line end. Each byte is judged as it comes, so every split reads the same.
                if (buf_.empty()) return {};
                if (buf_[0] == '-') {
                    if (buf_.size() < 2) return {};
                    if (buf_[1] != '-') return Fail("multipart: malformed boundary line");
                    state_ = State::Done;
                    buf_.clear();
                    return {};
                }
                std::size_t i = 0;
                while (i < buf_.size() && i <= kMaxBoundaryPadding &&
                       (buf_[i] == ' ' || buf_[i] == '\t'))
                    ++i;
                if (i > kMaxBoundaryPadding) return Fail("multipart: malformed boundary line");
                if (i == buf_.size()) return {};
                if (buf_[i] != '\r') return Fail("multipart: malformed boundary line");
                if (i + 1 == buf_.size()) return {};
                if (buf_[i + 1] != '\n') return Fail("multipart: malformed boundary line");
                buf_.erase(0, i + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                std::size_t end;
                if (buf_.starts_with("\r\n"))
                    end = 0;
                else if (auto p = buf_.find("\r\n\r\n"); p != std::string::npos)
                    end = p + 2;
                else {
                    // The block could still end with the next byte: "\r\n\r" then "\n"
                    // gives an end of buf_.size() - 1.
                    if (buf_.size() > kMaxHeaderBytes + 1)
                        return Fail("multipart: part header too large");
                    return {};
                }
                if (end > kMaxHeaderBytes) return Fail("multipart: part header too large");
                if (++parts_ > kMaxParts) return Fail("multipart: too many parts");
                Fields headers;
                std::string_view block(buf_.data(), end);
                while (!block.empty()) {
                    auto eol = block.find("\r\n");
                    auto line = block.substr(0, eol);
                    block.remove_prefix(eol + 2);
                    auto colon = line.find(':');
                    if (colon == std::string_view::npos)
                        return Fail("multipart: malformed part header");
                    headers.push_back({std::string(Trim(line.substr(0, colon))),
                                       std::string(Trim(line.substr(colon + 1)))});
                }
                buf_.erase(0, end + 2);
                if (auto s = cb_.partBegin(headers); !s) return s;
                state_ = State::Body;
                break;
            }
            case State::Body: {
                // "\r\n--boundary" ends the part only when "--" or a line end follows it.
                std::size_t from = 0;
                bool ended = false;
                while (!ended) {
                    const auto pos = buf_.find(delimiter_, from);
                    if (pos == std::string::npos) {
                        // Keep a tail that could be the start of the delimiter.
                        const std::size_t keep = delimiter_.size() - 1;
                        if (buf_.size() > keep) {
                            const std::size_t n = buf_.size() - keep;
                            if (auto s = cb_.partData(std::string_view(buf_.data(), n)); !s)
                                return s;
                            buf_.erase(0, n);
                        }
                        return {};
                    }
                    const auto verdict = BoundaryAt(pos + delimiter_.size());
                    if (verdict == Verdict::NotBoundary) {
                        from = pos + 1;
                        continue;
                    }
                    if (pos > 0)
                        if (auto s = cb_.partData(std::string_view(buf_.data(), pos)); !s) return s;
                    if (verdict == Verdict::NeedMore) {
                        buf_.erase(0, pos);
                        return {};
                    }
                    if (auto s = cb_.partEnd(); !s) return s;
                    buf_.erase(0, pos + delimiter_.size());
                    state_ = State::AfterBoundary;
                    ended = true;
                }
                break;
            }
            case State::Done:
                return {};
        }
    }
}

MultipartParser::Verdict MultipartParser::BoundaryAt(std::size_t after) const {
    if (buf_.size() < after + 2) return Verdict::NeedMore;
    if (buf_.compare(after, 2, "--") == 0) return Verdict::Boundary;
    std::size_t i = after;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) {
        if (++i - after > kMaxBoundaryPadding) return Verdict::NotBoundary;
    }
    if (buf_.size() < i + 2) return Verdict::NeedMore;
    return buf_.compare(i, 2, "\r\n") == 0 ? Verdict::Boundary : Verdict::NotBoundary;
}

Status MultipartParser::Finish() {
    if (state_ != State::Done) return Fail("multipart: NextPart: EOF");
    return {};
}

}  // namespace qvhub::web
