#include "sync/obscure.h"

#include <cstdint>

#include "core/crypto.h"
#include "core/log.h"
#include "platform/random.h"

namespace qvhub::sync {
namespace {

// The mount program reveals passwords with this published key, so it must be exactly it.
constexpr unsigned char kObscureKey[32] = {
    0x9c, 0x93, 0x5b, 0x48, 0x73, 0x0a, 0x55, 0x4d, 0x6b, 0xfd, 0x7c, 0x63, 0xc8, 0x86, 0xa9, 0x2b,
    0xd3, 0x90, 0x19, 0x8e, 0xb8, 0x12, 0x8a, 0xfb, 0xf4, 0xde, 0x16, 0x2b, 0x8b, 0x95, 0xf6, 0x38};
constexpr std::size_t kBlockSize = 16;

std::string_view Key() {
    return {reinterpret_cast<const char*>(kObscureKey), sizeof kObscureKey};
}

}  // namespace

Result<std::string> ObscureWithBlock(std::string_view clear, std::string_view block) {
    if (block.size() != kBlockSize) return Fail("failed to read iv: short counter block");
    auto sealed = core::Aes256Ctr(Key(), block, clear);
    if (!sealed) return Fail("encrypt failed: {}", sealed.error());
    std::string whole(block);
    whole += *sealed;
    return core::Base64UrlEncode(whole);
}

Result<std::string> Obscure(std::string_view clear) {
    std::uint8_t block[kBlockSize];
    platform::RandomBytes(block);  // the kernel's source does not fail short
    return ObscureWithBlock(clear, {reinterpret_cast<const char*>(block), kBlockSize});
}

Result<std::string> Reveal(std::string_view obscured) {
    auto raw = core::Base64UrlDecode(obscured);
    if (!raw)
        return Fail("base64 decode failed when revealing password - is it obscured?: "
                    "illegal base64 data");
    if (raw->size() < kBlockSize)
        return Fail("input too short when revealing password - is it obscured?");
    const std::string_view bytes(*raw);
    auto clear = core::Aes256Ctr(Key(), bytes.substr(0, kBlockSize), bytes.substr(kBlockSize));
    if (!clear)
        return Fail("decrypt failed when revealing password - is it obscured?: {}", clear.error());
    return std::move(*clear);
}

Result<std::string> EncryptKey(std::string_view clear) {
    auto out = Obscure(clear);
    if (!out) core::qvlog::Error("Obscure failed: {}", out.error());
    return out;
}

Result<std::string> DecryptKey(std::string_view obscured) {
    auto out = Reveal(obscured);
    if (!out) core::qvlog::Error("Reveal failed: {}", out.error());
    return out;
}

}  // namespace qvhub::sync
