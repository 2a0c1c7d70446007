// The "If" and "Timeout" header parsers on any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webdav/lock_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto lists = qvhub::webdav::ParseIfHeader(text)) {
        for (const auto& l : *lists)
            if (l.conditions.empty()) __builtin_trap();  // a list holds at least one
    }
    (void)qvhub::webdav::ParseTimeout(text);
    return 0;
}
