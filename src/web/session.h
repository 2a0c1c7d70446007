#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.h"

namespace qvhub::web {

struct CookieOptions {
    std::string path = "/";
    std::string domain;
    int maxAge = 21600;  // seconds from the last save
    bool secure = false;
    bool httpOnly = false;
    std::string sameSite;  // empty: no attribute
};

using SessionValues = std::vector<std::pair<std::string, std::string>>;

// Sessions kept whole in a cookie, signed with HMAC-SHA256 and not encrypted. A cookie
// with a bad signature, a bad form or older than maxAge reads as an empty session.
class SessionStore {
  public:
    SessionStore(std::string cookieName, std::string key, CookieOptions options = {});

    const std::string& Name() const { return name_; }
    const CookieOptions& Options() const { return options_; }
    void SetOptions(CookieOptions options) { options_ = std::move(options); }

    std::string Encode(const SessionValues& values, std::int64_t now) const;
    std::optional<SessionValues> Decode(std::string_view cookie, std::int64_t now) const;
    // The whole Set-Cookie value for these values, issued now.
    std::string SetCookie(const SessionValues& values, std::int64_t now) const;

  private:
    std::string Sign(std::string_view payload) const;
    std::string name_;
    std::string key_;
    CookieOptions options_;
};

// The middleware that makes the store's session available to later handlers.
Handler Sessions(std::shared_ptr<const SessionStore> store);

}  // namespace qvhub::web
