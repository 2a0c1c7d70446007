// Fuzz entry point: the mount program's ini file. Sections that were read and can be
// written read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/mount_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::sync;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sections = ParseIni(text);
    if (!sections) return 0;
    auto written = FormatIni(*sections);
    if (!written) return 0;
    auto back = ParseIni(*written);
    if (!back || back->size() != sections->size()) __builtin_trap();
    for (std::size_t i = 0; i < back->size(); ++i)
        if ((*back)[i].name != (*sections)[i].name || (*back)[i].keys != (*sections)[i].keys)
            __builtin_trap();
    return 0;
}
