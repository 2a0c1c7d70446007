// Fuzz entry point: the tunnel frame reader and message parser, fed in pieces whose sizes
// the input's first byte chooses; the second byte picks the tunnel's or the local
// tunnel's minimum for mapping requests. The opening-object reader gets the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/frame.h"
#include "tunnel/opening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = data[0] % 64 + 1;
    const std::size_t mappingMin =
        data[1] & 1 ? qvhub::tunnel::kLocalMappingRequestMin : qvhub::tunnel::kMappingRequestMin;
    const std::span<const std::uint8_t> all(data + 2, size - 2);

    qvhub::tunnel::OpeningReader opening;
    if (auto used = opening.Put(all); used && opening.Done()) (void)opening.Object();

    qvhub::tunnel::FrameReader reader;
    auto in = all;
    while (!in.empty()) {
        auto piece = in.first(std::min(step, in.size()));
        while (!piece.empty()) {
            auto used = reader.Put(piece);
            if (!used) return 0;
            piece = piece.subspan(*used);
            in = in.subspan(*used);
            if (!reader.Done()) continue;
            (void)qvhub::tunnel::ParseMessage(reader.Payload(), mappingMin);
            reader.Next();
        }
    }
    return 0;
}
