// Fuzz entry point: url-encoded forms and header parameters. Every field that a query
// gives comes back the same after escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::web;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fields = ParseQuery(text);
    std::string again;
    for (const auto& f : fields) {
        if (!again.empty()) again += '&';
        again += QueryEscape(f.name) + "=" + QueryEscape(f.value);
    }
    const auto back = ParseQuery(again);
    if (back.size() != fields.size()) __builtin_trap();
    for (std::size_t i = 0; i < back.size(); ++i)
        if (back[i].name != fields[i].name || back[i].value != fields[i].value) __builtin_trap();
    if (auto d = PercentDecode(text, false); d && d->size() > text.size()) __builtin_trap();
    (void)EscapeUrlPath(text);
    (void)HeaderParam(text, "boundary");
    (void)HeaderParam(text, "filename");
    (void)MediaType(text);
    return 0;
}
