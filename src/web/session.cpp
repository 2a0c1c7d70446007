#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace qvhub::web {
namespace {

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kB64[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
    return out;
}

std::optional<std::string> FromBase64Url(std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        auto pos = kB64.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

constexpr std::size_t kMaxCookie = 4096;

}  // namespace

SessionStore::SessionStore(std::string cookieName, std::string key, CookieOptions options)
    : name_(std::move(cookieName)), key_(std::move(key)), options_(std::move(options)) {}

std::string SessionStore::Sign(std::string_view payload) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The cookie name is signed too, so a value cannot be moved to another cookie.
    const std::string data = name_ + "|" + std::string(payload);
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    return Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string SessionStore::Encode(const SessionValues& values, std::int64_t now) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["t"] = now;
    auto& v = j["v"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values)
        v[key] = value;
    const auto payload = Base64Url(j.dump());
    return payload + "." + Sign(payload);
}

std::optional<SessionValues> SessionStore::Decode(std::string_view cookie, std::int64_t now) const {
    if (cookie.size() > kMaxCookie) return std::nullopt;
    const auto dot = cookie.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto payload = cookie.substr(0, dot);
    const auto mac = cookie.substr(dot + 1);
    const auto expected = Sign(payload);
    if (mac.size() != expected.size() ||
        CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0)
        return std::nullopt;
    auto text = FromBase64Url(payload);
    if (!text) return std::nullopt;
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_number_integer() || !j.contains("v") ||
        !j["v"].is_object())
        return std::nullopt;
    const auto issued = j["t"].get<std::int64_t>();
    if (options_.maxAge > 0 && (now - issued > options_.maxAge || issued > now + 300))
        return std::nullopt;
    SessionValues out;
    for (const auto& [key, value] : j["v"].items())
        if (value.is_string()) out.emplace_back(key, value.get<std::string>());
    return out;
}

std::string SessionStore::SetCookie(const SessionValues& values, std::int64_t now) const {
    std::string out = name_ + "=" + Encode(values, now);
    if (!options_.path.empty()) out += "; Path=" + options_.path;
    if (!options_.domain.empty()) out += "; Domain=" + options_.domain;
    if (options_.maxAge > 0) {
        out += "; Max-Age=" + std::to_string(options_.maxAge);
    } else if (options_.maxAge < 0) {
        out += "; Max-Age=0";
    }
    if (options_.httpOnly) out += "; HttpOnly";
    if (options_.secure) out += "; Secure";
    if (!options_.sameSite.empty()) out += "; SameSite=" + options_.sameSite;
    return out;
}

Handler Sessions(std::shared_ptr<const SessionStore> store) {
    return [store = std::move(store)](Context& c) {
        c.AttachSessions(store.get());
        c.Next();
    };
}

}  // namespace qvhub::web
