// Fuzz entry point: the request head limits, chunk lines and transfer codings. The head
// guard answers the same whole, split where the first byte says, and one byte at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "web/request_head.h"

namespace {

using qvhub::web::HeadGuard;
using qvhub::web::RequestLimits;

RequestLimits Small() {
    RequestLimits l;
    l.requestLine = 64;
    l.field = 32;
    l.header = 256;
    l.chunkLine = 16;
    return l;
}

struct Answer {
    int status;
    bool complete;
    std::size_t size;
    bool operator==(const Answer&) const = default;
};

// Scans the growing buffer after each cut.
template <class Cuts>
Answer Scan(std::string_view head, const Cuts& cuts) {
    HeadGuard g(Small());
    int status = 0;
    for (std::size_t end : cuts) {
        status = g.Scan(head.substr(0, end));
        if (status != 0) break;
    }
    if (g.Complete() && g.Size() > head.size()) __builtin_trap();
    return {status, status == 0 && g.Complete(), status == 0 && g.Complete() ? g.Size() : 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub::web;
    if (size == 0) return 0;
    const std::string_view head(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = data[0] % (head.size() + 1);
    const std::size_t whole[] = {head.size()};
    const std::size_t two[] = {cut, head.size()};
    const auto a = Scan(head, whole);
    if (Scan(head, two) != a) __builtin_trap();
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i <= head.size(); ++i) bytes.push_back(i);
    if (Scan(head, bytes) != a) __builtin_trap();
    (void)CheckChunkedRest(head, data[0], Small());
    (void)CheckTransferEncoding(head);
    if (LeadingEmptyLines(head) > head.size()) __builtin_trap();
    return 0;
}
