#include "tunnel/opening.h"
#include "core/json_text.h"

#include <nlohmann/json.hpp>

namespace qvhub::tunnel {

Result<std::size_t> OpeningReader::Put(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    while (!done_ && used < bytes.size()) {
        if (text_.size() >= limit_) return Fail("opening object longer than {} bytes", limit_);
        const char ch = static_cast<char>(bytes[used++]);
        if (depth_ == 0) {
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
            if (ch != '{') return Fail("opening object expected, got byte {}", int(std::uint8_t(ch)));
        }
        text_.push_back(ch);
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (ch == '\\')
                escaped_ = true;
            else if (ch == '"')
                inString_ = false;
            continue;
        }
        if (ch == '"')
            inString_ = true;
        else if (ch == '{' || ch == '[')
            ++depth_;
        else if (ch == '}' || ch == ']')
            done_ = --depth_ == 0;
    }
    return used;
}

Result<OpeningObject> OpeningReader::Object() const {
    if (!done_) return Fail("opening object incomplete");
    return ParseOpening(text_);
}

Result<OpeningObject> ParseOpening(std::string_view text) {
    auto j = core::ParseJson(text);
    if (j.is_discarded()) return Fail("invalid character in opening object");
    if (!j.is_object()) return Fail("opening object is no object");
    OpeningObject out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string())
            return Fail("opening value of \"{}\" is no text", it.key());
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

}  // namespace qvhub::tunnel
