// Fuzz entry point: the data pipe's frame decoder and the receiving side's cipher and
// gzip, fed in pieces whose sizes the input's first byte chooses.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/frame.h"
#include "relay/pcrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 64 + 1;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    qvhub::relay::FrameDecoder decoder;
    qvhub::relay::Pcrypto crypto;
    if (!crypto.Init("abcdefgh")) return 0;
    std::vector<std::uint8_t> out, inflated;
    while (!in.empty()) {
        auto piece = in.first(std::min(step, in.size()));
        while (!piece.empty()) {
            auto used = decoder.Put(piece);
            if (!used) return 0;
            piece = piece.subspan(*used);
            in = in.subspan(*used);
            if (!decoder.Done()) continue;
            if (crypto.Decrypt(decoder.Payload(), out)) (void)crypto.Decompression(out, inflated);
            (void)crypto.Decompression(decoder.Payload(), inflated);
            decoder.Next();
        }
    }
    return 0;
}
