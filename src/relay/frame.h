#pragma once

// The frame of the data pipe: a 32-bit big-endian payload length, then the payload.
//
//   +--------+--------+--------+--------+=================+
//   |   payload length (big-endian)     |  payload ...    |
//   +--------+--------+--------+--------+=================+

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"

namespace qvhub::relay {

// Data bytes a sender puts into one frame.
inline constexpr std::size_t kFrameData = 5120;
// Largest payload a receiver accepts: 5120 data bytes grow by a few dozen at most
// through gzip framing and padding; anything far beyond is a broken or hostile peer.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

// Appends the frame of `payload` to `out`.
void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

// Reassembles frames from a byte stream. Put consumes bytes up to the end of one frame;
// once Done, the payload is read and Next starts the following frame.
class FrameDecoder {
  public:
    // A declared length outside minPayload..maxPayload is a broken stream: Put fails.
    explicit FrameDecoder(std::size_t maxPayload = kMaxFramePayload, std::size_t minPayload = 0)
        : max_(maxPayload), min_(minPayload) {}

    Result<std::size_t> Put(std::span<const std::uint8_t> bytes);

    // Between frames, when `bytes` starts with a whole frame: its payload as a view into
    // `bytes` and the bytes it spans, so the caller need not copy it. Nothing when a frame
    // is under way or `bytes` holds only part of one (Put then takes them).
    struct Whole {
        std::span<const std::uint8_t> payload;
        std::size_t used = 0;
    };
    Result<std::optional<Whole>> TakeWhole(std::span<const std::uint8_t> bytes) const;
    bool Done() const { return done_; }
    std::span<const std::uint8_t> Payload() const { return payload_; }
    void Next();

  private:
    Status CheckLength(std::uint32_t len) const;

    std::size_t max_;
    std::size_t min_;
    std::uint8_t head_[4] = {};
    std::size_t headHave_ = 0;
    std::size_t want_ = 0;
    std::vector<std::uint8_t> payload_;
    bool done_ = false;
};

}  // namespace qvhub::relay
