// The three request body readers on any bytes, fed whole and split in two at a point
// taken from the first byte; both feedings must agree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "webdav/xml_body.h"

namespace {

template <class Reader>
bool Ok(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Reader r;
    if (!r.Put(a)) return false;
    if (!b.empty() && !r.Put(b)) return false;
    return r.Finish().has_value();
}

template <class Reader>
void Both(std::span<const std::uint8_t> body, std::size_t cut) {
    bool whole = Ok<Reader>(body, {});
    bool split = Ok<Reader>(body.first(cut), body.subspan(cut));
    if (whole != split) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
    Both<qvhub::webdav::LockInfoReader>(body, cut);
    Both<qvhub::webdav::PropfindReader>(body, cut);
    Both<qvhub::webdav::ProppatchReader>(body, cut);
    if (auto patches = qvhub::webdav::ReadProppatch(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))) {
        // a value as re-encoded is well-formed XML again
        for (const auto& p : *patches)
            for (const auto& prop : p.props) {
                std::string again =
                    "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><v>" + prop.innerXML +
                    "</v></D:prop></D:set></D:propertyupdate>";
                if (!qvhub::webdav::ReadProppatch(again)) __builtin_trap();
            }
    }
    return 0;
}
