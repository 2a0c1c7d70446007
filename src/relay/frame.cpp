#include "relay/frame.h"

#include <algorithm>

namespace qvhub::relay {

void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
}

namespace {
std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
}  // namespace

Status FrameDecoder::CheckLength(std::uint32_t len) const {
    if (len <= max_ && len >= min_) return {};
    if (min_ == 0) return Fail("frame length {} above {}", len, max_);
    return Fail("frame length {} out of {}..{}", len, min_, max_);
}

Result<std::optional<FrameDecoder::Whole>> FrameDecoder::TakeWhole(
    std::span<const std::uint8_t> bytes) const {
    if (done_ || headHave_ != 0 || bytes.size() < 4) return std::nullopt;
    const std::uint32_t len = BigEndian32(bytes.data());
    if (auto s = CheckLength(len); !s) return std::unexpected(s.error());
    if (bytes.size() - 4 < len) return std::nullopt;
    return Whole{bytes.subspan(4, len), 4 + std::size_t(len)};
}

Result<std::size_t> FrameDecoder::Put(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    if (done_) return used;
    if (headHave_ < 4) {
        const std::size_t n = std::min(bytes.size(), 4 - headHave_);
        std::copy_n(bytes.begin(), n, head_ + headHave_);
        headHave_ += n;
        used += n;
        if (headHave_ < 4) return used;
        const std::uint32_t len = BigEndian32(head_);
        if (auto s = CheckLength(len); !s) return std::unexpected(s.error());
        want_ = len;
        payload_.clear();
        payload_.reserve(want_);
    }
    const std::size_t n = std::min(bytes.size() - used, want_ - payload_.size());
    payload_.insert(payload_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                    bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
    used += n;
    done_ = payload_.size() == want_;
    return used;
}

void FrameDecoder::Next() {
    done_ = false;
    headHave_ = 0;
    want_ = 0;
    payload_.clear();
}

}  // namespace qvhub::relay
