// Fuzz entry point: the control-line reader and the control-object parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/line_reader.h"
#include "relay/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvhub::relay::LineReader reader(4096);
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        auto used = reader.Put(in);
        if (!used) return 0;
        in = in.subspan(*used);
        if (!reader.Done()) break;
        const std::string line = reader.Take();
        (void)qvhub::relay::ParseRequest(line);
        (void)qvhub::relay::ParseResponse(line);
        (void)qvhub::relay::RedactLine(line);
    }
    return 0;
}
