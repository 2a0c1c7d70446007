// Fuzz entry point: a settings text read over the defaults, as a restored file is. What was
// read writes out and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TotalAllData record;
    DecodeReport report;
    std::string error;
    if (!DecodeText(text, record, report, &error)) return 0;
    const auto again = ToJson(record).dump(-1, ' ', false, Json::error_handler_t::replace);
    TotalAllData back;
    DecodeReport report2;
    if (!DecodeText(again, back, report2, &error)) __builtin_trap();
    if (!(back == record)) __builtin_trap();
    return 0;
}
