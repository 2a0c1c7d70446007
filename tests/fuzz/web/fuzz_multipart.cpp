// Fuzz entry point: the streaming multipart parser. The same bytes give the same parts, or
// the same error, whole, split in two where the first byte says, and one byte at a time.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/multipart_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
    const auto whole = qvhub::test::MultipartOutcome("B", {body});
    if (qvhub::test::MultipartOutcome("B", {body.first(cut), body.subspan(cut)}) != whole)
        __builtin_trap();
    if (body.size() <= 1024) {
        qvhub::test::Chunks bytes;
        for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.subspan(i, 1));
        if (qvhub::test::MultipartOutcome("B", bytes) != whole) __builtin_trap();
    }
    return 0;
}
