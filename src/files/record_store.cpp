#include "files/record_store.h"

#include <fmt/chrono.h>

#include <cctype>
#include <ctime>

#include "core/json_read.h"
#include "platform/atomic_file.h"

namespace qvhub::files {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(code >> shift) & 15];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A missing or null member leaves out as it is; a member of another kind fails.
template <class T>
bool ReadTyped(const nlohmann::json& object, std::string_view key, T& out) {
    const auto* v = FindField(object, key);
    if (!v || v->is_null()) return true;
    auto got = core::JsonAs<T>(*v);
    if (!got) return false;
    out = std::move(*got);
    return true;
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    AppendEscape(out, c);
                    break;
                default:
                    if (c < 0x20)
                        AppendEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto len = Utf8Length(s, i);
        if (len == 0) {
            AppendEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in some readers of the file.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            AppendEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key) {
    if (auto it = object.find(key); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (SameIgnoringCase(it.key(), key)) return &*it;
    return nullptr;
}

bool ReadField(const nlohmann::json& object, std::string_view key, std::string& out) {
    return ReadTyped(object, key, out);
}

bool ReadField(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
    return ReadTyped(object, key, out);
}

bool ReadField(const nlohmann::json& object, std::string_view key, int& out) {
    return ReadTyped(object, key, out);
}

bool ReadField(const nlohmann::json& object, std::string_view key, bool& out) {
    return ReadTyped(object, key, out);
}

namespace store_detail {

FileRead ReadStoreFile(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (ec || status.type() != std::filesystem::file_type::regular)
        return {FileRead::Kind::Unusable,
                {},
                fmt::format("is not a readable file ({})", ec ? ec.message() : "not a file")};
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kStoreReadLimit)
        return {FileRead::Kind::Unusable,
                {},
                fmt::format("has {} bytes, more than {}", size, kStoreReadLimit)};
    auto text = platform::ReadFileLimited(file, kStoreReadLimit);
    if (!text)
        return {
            FileRead::Kind::Unusable, {}, fmt::format("cannot be read ({})", text.error().message)};
    if (text->empty()) return {FileRead::Kind::Unusable, {}, "is empty"};
    return {FileRead::Kind::Text, std::move(*text), {}};
}

bool MoveAside(const std::filesystem::path& file, std::string_view why) {
    const auto stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
    auto aside = file;
    aside += ".bad-" + stamp;
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(aside, ec) && n < 1000; ++n) {
        aside = file;
        aside += fmt::format(".bad-{}-{}", stamp, n);
    }
    std::error_code sizeEc;
    const auto size = std::filesystem::file_size(file, sizeEc);
    const std::string sizeText = sizeEc ? "unknown size" : fmt::format("{} bytes", size);
    std::filesystem::rename(file, aside, ec);
    if (ec) {
        core::qvlog::Error(
            "{} ({}) {}; it could not be moved aside ({}) and is kept: nothing "
            "is saved over it until the service starts again",
            file.string(), sizeText, why, ec.message());
        return false;
    }
    core::qvlog::Error("{} ({}) {}; moved to {}", file.string(), sizeText, why, aside.string());
    return true;
}

Status WriteStoreFile(const std::filesystem::path& file, std::string_view text) {
    // The file holds share passwords: only the service's own user may read it.
    if (auto s = platform::WriteFileAtomic(file, text, 0600); !s) {
        core::qvlog::Error("write {} err({})", file.string(), s.error().message);
        return Fail("write {} err", file.string());
    }
    return {};
}

}  // namespace store_detail
}  // namespace qvhub::files
