#include "ddns/secret_wrap.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/json_read.h"
#include "core/service_config.h"

namespace qvhub::ddns {
namespace {

constexpr std::string_view kBuiltinPrefix = "q7VhB2nK9xR4tL8m";
constexpr std::string_view kBuiltinSuffix = "Zp3Wc6Yd1Fs5Gj";

// Code points of a UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> Decode(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c >> 6) == 2;
            cp = (cp << 6) | (c & 0x3f);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
        if (!ok) {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string Encode(std::span<const char32_t> cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Swaps c[i] and c[j] for i = 0, 2, 4 ... and j = n-1, n-3 ... while i < j; its own
// inverse.
void Swap(std::vector<char32_t>& c) {
    if (c.empty()) return;
    for (std::size_t i = 0, j = c.size() - 1; i < j; i += 2, j = j >= 2 ? j - 2 : 0)
        std::swap(c[i], c[j]);
}

bool Usable(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= 'A' && ch <= 'Z');
           });
}

}  // namespace

WrapTexts CurrentWrapTexts() {
    WrapTexts t{std::string(kBuiltinPrefix), std::string(kBuiltinSuffix)};
    const auto config = core::GetServiceConfig();
    const auto& own = config->Extra("secretWrap");
    if (own.is_object()) {
        auto p = core::JsonGetOr<std::string>(own, "prefix", {}).value_or(std::string());
        auto s = core::JsonGetOr<std::string>(own, "suffix", {}).value_or(std::string());
        if (Usable(p, kWrapPrefixLength) && Usable(s, kWrapSuffixLength)) t = {p, s};
    }
    return t;
}

std::string WrapSecret(std::string_view secret, const WrapTexts& texts) {
    auto c = Decode(texts.prefix + std::string(secret) + texts.suffix);
    Swap(c);
    return Encode(c);
}

std::string UnwrapSecret(std::string_view stored, const WrapTexts& texts) {
    auto c = Decode(stored);
    const std::size_t keep = texts.prefix.size() + texts.suffix.size();
    if (c.size() < keep) return std::string(stored);
    Swap(c);
    return Encode(std::span(c).subspan(texts.prefix.size(), c.size() - keep));
}

}  // namespace qvhub::ddns
