#include "relay/pcrypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstring>

namespace qvhub::relay {

std::string EncryptedToken(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::vector<std::uint8_t> pKCS7Padding(std::span<const std::uint8_t> data, std::size_t block) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    const std::size_t n = block - data.size() % block;
    out.insert(out.end(), n, static_cast<std::uint8_t>(n));
    return out;
}

namespace {
constexpr std::size_t kBlock = 16;
// gzip header fields other installations write: no name, no time, unknown system.
constexpr int kGzipOsUnknown = 255;
}  // namespace

struct Pcrypto::Impl {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    std::vector<std::uint8_t> key;
    z_stream deflater{};
    bool deflaterReady = false;
    z_stream inflater{};
    bool inflaterReady = false;
    gz_header outHeader{};
    gz_header inHeader{};

    ~Impl() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        if (deflaterReady) deflateEnd(&deflater);
        if (inflaterReady) inflateEnd(&inflater);
    }
};

Pcrypto::Pcrypto() : impl_(std::make_unique<Impl>()) {}
Pcrypto::~Pcrypto() = default;

Status Pcrypto::Init(std::string_view token) {
    auto& m = *impl_;
    m.key = pKCS7Padding({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()},
                         kBlock);
    if (m.key.size() == 16)
        m.cipher = EVP_aes_128_cbc();
    else if (m.key.size() == 32)
        m.cipher = EVP_aes_256_cbc();
    else
        return Fail("crypto/aes: invalid key size {}", m.key.size());
    // A key that changed makes the contexts again at their next use.
    EVP_CIPHER_CTX_free(m.enc);
    EVP_CIPHER_CTX_free(m.dec);
    m.enc = m.dec = nullptr;
    return {};
}

namespace {
// A direction uses one of its contexts only, so each is made at its first frame.
Status ReadyContext(EVP_CIPHER_CTX*& ctx, const EVP_CIPHER* cipher, const std::uint8_t* key, bool encrypt) {
    if (ctx) return {};
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key, key, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
        return Fail("cipher set-up failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return {};
}
}  // namespace

Status Pcrypto::Encrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    auto& m = *impl_;
    if (!m.cipher) return Fail("cipher not initialised");
    if (auto s = ReadyContext(m.enc, m.cipher, m.key.data(), true); !s) return s;
    const std::size_t pad = kBlock - in.size() % kBlock;
    out.resize(in.size() + pad);
    std::memcpy(out.data(), in.data(), in.size());
    std::memset(out.data() + in.size(), static_cast<int>(pad), pad);
    int len = 0;
    // A null cipher keeps the key and puts the vector back to its start for this frame.
    if (EVP_EncryptInit_ex(m.enc, nullptr, nullptr, nullptr, m.key.data()) != 1 ||
        EVP_EncryptUpdate(m.enc, out.data(), &len, out.data(), static_cast<int>(out.size())) != 1 ||
        static_cast<std::size_t>(len) != out.size())
        return Fail("encrypt failed");
    return {};
}

Status Pcrypto::Decrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    auto& m = *impl_;
    if (!m.cipher) return Fail("cipher not initialised");
    if (in.empty() || in.size() % kBlock != 0)
        return Fail("crypto/cipher: input not full blocks");
    if (auto s = ReadyContext(m.dec, m.cipher, m.key.data(), false); !s) return s;
    out.resize(in.size());
    int len = 0;
    if (EVP_DecryptInit_ex(m.dec, nullptr, nullptr, nullptr, m.key.data()) != 1 ||
        EVP_DecryptUpdate(m.dec, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(len) != in.size())
        return Fail("decrypt failed");
    const std::size_t n = out.back();
    if (n == 0 || n > kBlock || n > out.size()) return Fail("invalid padding size {}", n);
    out.resize(out.size() - n);
    return {};
}

Status Pcrypto::Compression(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    auto& m = *impl_;
    if (!m.deflaterReady) {
        if (deflateInit2(&m.deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            return Fail("gzip writer set-up failed");
        m.deflaterReady = true;
    } else if (deflateReset(&m.deflater) != Z_OK) {
        return Fail("gzip writer reset failed");
    }
    m.outHeader = gz_header{};
    m.outHeader.os = kGzipOsUnknown;
    deflateSetHeader(&m.deflater, &m.outHeader);
    out.resize(deflateBound(&m.deflater, static_cast<uLong>(in.size())) + 16);
    m.deflater.next_in = const_cast<Bytef*>(in.data());
    m.deflater.avail_in = static_cast<uInt>(in.size());
    m.deflater.next_out = out.data();
    m.deflater.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        const int rc = deflate(&m.deflater, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail("gzip: compression failed ({})", rc);
        if (m.deflater.avail_in == 0 && m.deflater.avail_out != 0) break;
        // Rare: the bound was not enough for the flush; grow and go on.
        const std::size_t have = out.size() - m.deflater.avail_out;
        out.resize(out.size() * 2);
        m.deflater.next_out = out.data() + have;
        m.deflater.avail_out = static_cast<uInt>(out.size() - have);
    }
    out.resize(out.size() - m.deflater.avail_out);
    return {};
}

Status Pcrypto::Decompression(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                              std::size_t limit) {
    auto& m = *impl_;
    if (!m.inflaterReady) {
        if (inflateInit2(&m.inflater, 15 + 16) != Z_OK) return Fail("gzip reader set-up failed");
        m.inflaterReady = true;
    } else if (inflateReset(&m.inflater) != Z_OK) {
        return Fail("gzip reader reset failed");
    }
    m.inHeader = gz_header{};
    inflateGetHeader(&m.inflater, &m.inHeader);
    out.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(in.size() * 4, 8192)));
    m.inflater.next_in = const_cast<Bytef*>(in.data());
    m.inflater.avail_in = static_cast<uInt>(in.size());
    m.inflater.next_out = out.data();
    m.inflater.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        const int rc = inflate(&m.inflater, Z_SYNC_FLUSH);
        const std::size_t have = out.size() - m.inflater.avail_out;
        if (have > limit) return Fail("gzip: frame inflates past {} bytes", limit);
        if (rc == Z_OK && m.inflater.avail_out == 0) {
            out.resize(std::min(limit + 1, out.size() * 2));
            m.inflater.next_out = out.data() + have;
            m.inflater.avail_out = static_cast<uInt>(out.size() - have);
            continue;
        }
        // The header must be whole and valid; past it, a break ends the data quietly.
        if (m.inHeader.done != 1) return Fail("gzip: invalid header");
        out.resize(have);
        return {};
    }
}

}  // namespace qvhub::relay
