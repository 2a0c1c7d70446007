// Fuzz entry point: the session cookie's decoding. Only a cookie this key signed decodes;
// values that decode encode and decode again to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::web;
    static const SessionStore store("qvsession", "0123456789abcdef0123456789abcdef");
    const std::string_view cookie(reinterpret_cast<const char*>(data), size);
    constexpr std::int64_t now = 1'700'000'000;
    if (auto v = store.Decode(cookie, now)) {
        if (store.Decode(store.Encode(*v, now), now) != v) __builtin_trap();
    }
    // A value of any bytes encodes to a cookie that decodes (when short enough to be taken); ASCII comes back as it was.
    SessionValues values = {{"username", std::string(cookie)}, {"k", "v"}};
    const auto encoded = store.Encode(values, now);
    auto back = store.Decode(encoded, now);
    if (encoded.size() > 4096) return 0;  // longer than a cookie is taken
    if (!back || back->size() != values.size()) __builtin_trap();
    const bool ascii = std::all_of(cookie.begin(), cookie.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && *back != values) __builtin_trap();
    return 0;
}
