#pragma once

// The legacy obfuscation of the mapping pipe: per frame, an optional gzip member ended
// by a sync flush, then optional AES-CBC with key and vector derived from the token.
// It is what other installations speak, not a secure channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::relay {

// Lower-case hexadecimal MD5 of the text.
std::string EncryptedToken(std::string_view text);

// The data followed by n bytes of value n, n = block - len % block (1..block).
std::vector<std::uint8_t> pKCS7Padding(std::span<const std::uint8_t> data, std::size_t block);

// Largest output of one frame's inflate; a legitimate frame holds 5120 data bytes.
inline constexpr std::size_t kMaxInflated = 64 * 1024;

// One direction's cipher and compressor. Contexts are made once and reset per frame, so
// every frame still starts from the fixed vector and a fresh gzip member.
class Pcrypto {
  public:
    Pcrypto();
    ~Pcrypto();
    Pcrypto(const Pcrypto&) = delete;
    Pcrypto& operator=(const Pcrypto&) = delete;

    // Key = pKCS7Padding(token, 16): below 16 bytes AES-128, 16..31 AES-256, longer fails.
    Status Init(std::string_view token);

    // Each writes its result into `out` (replacing its content).
    Status Encrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
    Status Decrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
    Status Compression(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
    // Only a bad gzip header is an error; after it, whatever inflates is answered.
    // Output beyond `limit` bytes is an error.
    Status Decompression(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                         std::size_t limit = kMaxInflated);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvhub::relay
