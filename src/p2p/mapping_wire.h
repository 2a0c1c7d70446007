#pragma once

// The frames of mappings on a P2P data channel: tunnel frames (same length prefix and
// layouts) under kinds of their own. No I/O here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tunnel/frame.h"

namespace qvhub::p2p {

enum MappingKind : std::uint8_t {
    kMappingClose = 4,         // listening side: the local connection ended
    kMappingDataBack = 5,      // connecting side: the target's bytes
    kMappingOpenData = 6,      // listening side: bytes for the target it names
    kMappingTargetClosed = 7,  // connecting side: the target ended (or was not reached)
};

struct MappingFrame {
    std::uint8_t kind = 0;
    bool udp = false;
    std::uint16_t id = 0;
    std::uint32_t targetIp = 0;  // kind 6
    std::uint16_t targetPort = 0;
    std::span<const std::uint8_t> data;  // kinds 5 and 6
};

// nullopt when the payload is shorter than its kind's minimum; other kinds come back
// with their kind only, for the caller to skip.
std::optional<MappingFrame> ParseMappingFrame(std::span<const std::uint8_t> payload);

void AppendOpenData(std::vector<std::uint8_t>& out, bool udp, std::uint16_t id, std::uint32_t ip,
                    std::uint16_t port, std::span<const std::uint8_t> data);
void AppendDataBack(std::vector<std::uint8_t>& out, bool udp, std::uint16_t id,
                    std::span<const std::uint8_t> data);
// Kinds 4 and 7: the id, then two zero bytes.
void AppendIdFrame(std::vector<std::uint8_t>& out, MappingKind kind, std::uint16_t id);

// Whole stream (not UDP) data frames of one kind (5 or 6) and id at the start of a
// reader's input, taken together so their data leaves in one write.
struct MappingRun {
    std::uint8_t kind = 0;
    std::uint16_t id = 0;
    std::uint32_t targetIp = 0;  // kind 6: the first frame's target
    std::uint16_t targetPort = 0;
    std::vector<std::span<const std::uint8_t>> data;  // views into the input
    std::size_t size = 0;                              // data bytes
    std::size_t used = 0;                              // input bytes spanned
};

// Between frames, when `bytes` starts with a whole stream data frame: fills `run` with it
// and the whole frames of the same kind and id after it, up to about `maxBytes` of data
// and tunnel::kMaxRunFrames frames. False otherwise (the caller feeds the reader, which
// also reports broken lengths).
bool TakeMappingRun(const tunnel::FrameReader& reader, std::span<const std::uint8_t> bytes,
                    std::size_t maxBytes, MappingRun& run);

}  // namespace qvhub::p2p
