#include "web/session.h"

#include <openssl/crypto.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json_text.h"

namespace qvhub::web {
namespace {

constexpr std::size_t kMaxCookie = 4096;

}  // namespace

SessionStore::SessionStore(std::string cookieName, std::string key, CookieOptions options)
    : name_(std::move(cookieName)), key_(std::move(key)), options_(std::move(options)) {}

std::string SessionStore::Sign(std::string_view payload) const {
    // The cookie name is signed too, so a value cannot be moved to another cookie.
    return core::Base64UrlEncode(core::HmacSha256(key_, name_ + "|" + std::string(payload)));
}

std::string SessionStore::Encode(const SessionValues& values, std::int64_t now) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["t"] = now;
    auto& v = j["v"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values)
        v[key] = value;
    // Bytes that are not UTF-8 cannot be JSON text: they are written as U+FFFD.
    const auto payload = core::Base64UrlEncode(
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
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
    auto text = core::Base64UrlDecode(payload);
    if (!text) return std::nullopt;
    auto j = core::ParseJson<nlohmann::ordered_json>(*text);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_number_integer() || !j.contains("v") ||
        !j["v"].is_object())
        return std::nullopt;
    // Unsigned values above INT64_MAX read as negative; the age is compared without a
    // subtraction that could overflow.
    const auto issued = j["t"].get<std::int64_t>();
    // Compared without subtracting the cookie's time, which may be any 64-bit value.
    if (options_.maxAge > 0 &&
        (issued > now + 300 || issued < now - std::int64_t{options_.maxAge}))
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
