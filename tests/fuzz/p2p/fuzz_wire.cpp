// Fuzz entry point: the rendezvous texts and the mapping frames. An object's end lies
// within the bytes; a mapping frame that parses encodes to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/mapping_wire.h"
#include "p2p/rendezvous_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::p2p;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto end = FirstObjectEnd(text); end && *end) {
        if (**end == 0 || **end > size) __builtin_trap();
        if (auto o = ParseTextObject(text.substr(0, **end))) {
            (void)MaskedObject(*o);
            (void)RegistrationOf(*o);
            (void)AnswerOf(*o);
        }
    }
    if (auto o = ParseTextObject(text)) (void)MaskedObject(*o);
    (void)MaskToken(text);

    const std::span<const std::uint8_t> bytes(data, size);
    if (auto f = ParseMappingFrame(bytes)) {
        if (f->data.size() > size) __builtin_trap();
        std::vector<std::uint8_t> out;
        if (f->kind == kMappingOpenData)
            AppendOpenData(out, f->udp, f->id, f->targetIp, f->targetPort, f->data);
        else if (f->kind == kMappingDataBack)
            AppendDataBack(out, f->udp, f->id, f->data);
        if (!out.empty()) {
            // A four-byte length, then the payload as it came.
            auto g = ParseMappingFrame(std::span<const std::uint8_t>(out).subspan(4));
            if (!g || g->kind != f->kind || g->udp != f->udp || g->id != f->id ||
                g->targetIp != f->targetIp || g->targetPort != f->targetPort ||
                !std::equal(g->data.begin(), g->data.end(), f->data.begin(), f->data.end()))
                __builtin_trap();
        }
    }
    // Runs of whole frames: what a run spans lies within the input.
    qvhub::tunnel::FrameReader reader;
    MappingRun run;
    if (TakeMappingRun(reader, bytes, 4096, run)) {
        if (run.used > size || run.size > size || run.data.empty()) __builtin_trap();
    }
    return 0;
}
