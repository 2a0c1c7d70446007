#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

namespace qvhub::core {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v =
            (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? 2 : 1, '=');
    }
    return out;
}

// Strict: only the alphabet, padding exactly where the form has it, and the unused low
// bits of the last symbol zero, so every text decodes from one encoding only.
std::optional<std::string> Decode(std::string_view in, std::string_view alphabet, bool pad) {
    if (pad) {
        if (in.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=')
            ++pads;
        in.remove_suffix(pads);
    }
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

struct Sha256Stream::Ctx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
    EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
    EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size());
}

std::string Sha256Stream::FinalHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md.get(), out, &len);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string HexEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string Md5Hex(std::string_view data) {
    return HexEncode(Digest(EVP_md5(), data));
}

std::string Sha256Hex(std::string_view data) {
    return HexEncode(Digest(EVP_sha256(), data));
}

std::string HmacSha1(std::string_view key, std::string_view data) {
    return Mac(EVP_sha1(), key, data);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    return Mac(EVP_sha256(), key, data);
}

std::string Base64Encode(std::string_view bytes) {
    return Encode(bytes, kStd, true);
}

std::optional<std::string> Base64Decode(std::string_view text) {
    return Decode(text, kStd, true);
}

std::string Base64UrlEncode(std::string_view bytes) {
    return Encode(bytes, kUrl, false);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    return Decode(text, kUrl, false);
}

Result<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view data) {
    if (key.size() != 32) return Fail("aes-256-ctr: key must have 32 bytes, not {}", key.size());
    if (iv.size() != 16) return Fail("aes-256-ctr: iv must have 16 bytes, not {}", iv.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return Fail("aes-256-ctr: init failed");
    std::string out(data.size(), '\0');
    // EVP_EncryptUpdate takes an int length; long inputs go through in pieces.
    std::size_t done = 0;
    while (done < data.size()) {
        const int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &n,
                              reinterpret_cast<const unsigned char*>(data.data() + done),
                              piece) != 1)
            return Fail("aes-256-ctr: update failed");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace qvhub::core
