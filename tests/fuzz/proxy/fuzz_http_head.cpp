// Fuzz entry point: the HTTP proxy's head parser, its credentials test and forwarded head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proxy/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::proxy;
    // The first byte picks where the input is split, so partial reads are covered too.
    if (size == 0) return 0;
    const std::size_t cut = data[0] % 64;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    HttpHeadParser p(1024);
    auto first = in.subspan(0, std::min(cut, in.size()));
    auto taken = p.Put(first);
    if (!p.Done() && !p.Failed()) taken += p.Put(in.subspan(first.size()));
    if (taken > in.size()) __builtin_trap();
    if (!p.Done()) return 0;
    const auto& r = p.Request();
    (void)SplitHostPort(r.host);
    const auto auth =
        CheckProxyAuth(r, [](std::string_view u, std::string_view pw) { return u == pw; });
    const auto head = ForwardHead(r, auth.header);
    // The head that goes out is one request head: its only empty line is the last.
    if (!head.ends_with("\r\n\r\n") || head.find("\r\n\r\n") != head.size() - 4)
        __builtin_trap();
    if (!r.connect && !r.originTarget.starts_with('/')) __builtin_trap();
    (void)ForwardHead(r);
    return 0;
}
