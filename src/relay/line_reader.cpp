#include "relay/line_reader.h"

#include <algorithm>
#include <utility>

namespace qvhub::relay {

Result<std::size_t> LineReader::Put(std::span<const std::uint8_t> bytes) {
    if (done_) return 0;
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t('\n'));
    const bool found = end != bytes.end();
    const std::size_t n = static_cast<std::size_t>(end - bytes.begin()) + (found ? 1 : 0);
    if (line_.size() + n > max_ + 1 || (!found && line_.size() + n > max_))
        return Fail("control line longer than {} bytes", max_);
    line_.append(reinterpret_cast<const char*>(bytes.data()), n);
    done_ = found;
    return n;
}

std::string LineReader::Take() {
    done_ = false;
    return std::exchange(line_, {});
}

}  // namespace qvhub::relay
