#pragma once

// Digests, message authentication, base64 and AES-CTR on OpenSSL: the one place the
// service's modules take them from.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::core {

// Digests as lower-case hex.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// SHA-256 of data that arrives in pieces (a download), as lower-case hex.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void Update(std::string_view data);
    std::string FinalHex();  // once

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Raw MACs (20 and 32 bytes).
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view bytes);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_") without padding.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// AES-256 in counter mode; the same call encrypts and decrypts. The key has 32 bytes,
// the initial counter block 16.
Result<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace qvhub::core
