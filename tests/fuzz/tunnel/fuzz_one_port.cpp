// Fuzz entry point: the one-port sniffing of a connection's first bytes (TLS or HTTP, the
// request URL) and the URL texts made of it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tunnel/one_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::tunnel;
    const std::span<const std::uint8_t> chunk(data, size);
    if (IsTLSHandshake(chunk) && size < 5) __builtin_trap();
    (void)StartsWithHttpMethod(chunk);
    if (auto url = HandleHTTPAndGetURL(chunk)) {
        if (url->size() > size) __builtin_trap();
        if (auto blocked = BlockedPath(*url)) (void)BlockRefusal(*url);
        const auto masked = MaskQuery(*url);
        if (MaskQuery(masked) != masked) __builtin_trap();
        (void)BuildFullURL(*url, "example.test:8080", "https");
    }
    return 0;
}
