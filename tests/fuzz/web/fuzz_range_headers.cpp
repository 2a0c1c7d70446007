// Fuzz entry point: Range, entity-tag lists and HTTP dates. A range that is served lies
// within the content; a date that parses formats and parses again to the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::web;
    if (size < 2) return 0;
    const std::uint64_t length = (std::uint64_t{data[0]} << 8 | data[1]) * 977u;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    bool bad = false;
    if (auto r = ParseRange(text, length, bad)) {
        if (bad || r->length == 0 || r->start >= length || r->length > length - r->start)
            __builtin_trap();
    }
    const std::string etag = "\"abc\"", weak = "W/\"abc\"";
    (void)ListHasETag(text, &etag, false);
    (void)ListHasETag(text, &weak, true);
    if (auto t = ParseHttpDate(text); t && *t >= 0 && *t < 253402300800) {
        if (ParseHttpDate(HttpDate(*t)) != t) __builtin_trap();
    }
    (void)CleanPath(text);
    return 0;
}
