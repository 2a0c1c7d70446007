#pragma once

// The tunnel frame: a 32-bit big-endian payload length, then the payload, whose first byte
// is the kind (bits 0-4) with the UDP flag (bit 5). Encoders append whole frames to a
// caller's buffer; FrameReader reassembles them from a byte stream; ParseMessage turns a
// payload into a message. No I/O here. The byte layouts are in README.md beside this file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "relay/frame.h"

namespace qvhub::tunnel {

enum Kind : std::uint8_t {
    kPolicy = 10,
    kMappingRequest = 11,
    kDataToClient = 12,
    kDataToServer = 13,
    kClose = 14,
    kServerStatus = 15,
    kMappingStatus = 16,
};

inline constexpr std::uint8_t kUdpFlag = 0x20;
// Data bytes in one frame: one chunk of a stream or one datagram.
inline constexpr std::size_t kChunk = 5120;
// The largest payload any sender produces: a 9-byte data head and a full chunk.
inline constexpr std::size_t kMaxPayload = 9 + kChunk;
inline constexpr std::size_t kPolicySize = 39;
// Mapping requests: the tunnel client's carry a protocol byte, the local tunnel's do not.
inline constexpr std::size_t kMappingRequestMin = 12;
inline constexpr std::size_t kLocalMappingRequestMin = 11;

// Server status values (kind 15).
enum ServerStatusCode : std::uint16_t {
    kStatusAccepted = 10,
    kStatusTokenError = 11,
    kStatusConnectLimit = 12,
    kStatusUsageLimit = 13,
    kStatusExpired = 14,
};

// Mapping status values (kind 16).
enum MappingStatusCode : std::uint16_t {
    kMappingListening = 10,
    kMappingListenFailed = 11,
    kMappingClose = 12,
    kMappingNoFreePort = 14,
    kMappingOutOfScope = 15,
};

struct Policy {
    std::uint32_t uploadSpeed = 0;
    std::uint32_t downloadSpeed = 0;
    std::uint64_t usedSize = 0;
    std::uint64_t totalSize = 0;
    std::int64_t validTime = 0;
    std::uint16_t mappingNum = 0;
    std::uint16_t connectNum = 0;
    std::uint16_t totalConnectNum = 0;
    bool operator==(const Policy&) const = default;
};

struct MappingRequest {
    bool udp = false;
    std::uint16_t id = 0;
    std::uint16_t port = 0;
    std::uint32_t targetIp = 0;
    std::uint16_t targetPort = 0;
    std::uint8_t protocol = 0;  // trailing byte of the tunnel client; never trusted
    bool operator==(const MappingRequest&) const = default;
};

struct DataToClient {
    bool udp = false;
    std::uint16_t key = 0;
    std::uint32_t targetIp = 0;
    std::uint16_t targetPort = 0;
    std::span<const std::uint8_t> data;
};

struct DataToServer {
    bool udp = false;
    std::uint16_t key = 0;
    std::span<const std::uint8_t> data;
};

struct CloseKey {
    std::uint16_t key = 0;
};

struct ServerStatus {
    std::uint16_t status = 0;
};

struct MappingStatus {
    std::uint16_t status = 0;
    std::uint16_t id = 0;
    std::uint16_t port = 0;
};

// A frame shorter than its kind's minimum: logged and skipped, the connection stays.
struct SizeError {
    std::uint8_t kind = 0;
    std::size_t count = 0;
};

// A kind outside the table.
struct UnknownKind {
    std::uint8_t kind = 0;
};

using Message = std::variant<Policy, MappingRequest, DataToClient, DataToServer, CloseKey,
                             ServerStatus, MappingStatus, SizeError, UnknownKind>;

// Kind and UDP flag of a kind byte: a byte with bit 6 or 7 set carries no UDP flag.
inline std::uint8_t KindOf(std::uint8_t kindByte) { return kindByte & 0x1f; }
inline bool IsUdp(std::uint8_t kindByte) { return (kindByte >> 5) == 1; }

// The minimum payload of a kind (0 for kinds outside the table).
std::size_t MinimumPayload(std::uint8_t kind, std::size_t mappingRequestMin = kMappingRequestMin);

// Reads one payload (at least one byte, as FrameReader hands them out). Data spans point
// into the payload.
Message ParseMessage(std::span<const std::uint8_t> payload,
                     std::size_t mappingRequestMin = kMappingRequestMin);

// Encoders: each appends one whole frame to `out`. Data longer than kChunk is the
// caller's fault and is cut to kChunk.
void AppendPolicy(std::vector<std::uint8_t>& out, const Policy& p);
void AppendMappingRequest(std::vector<std::uint8_t>& out, const MappingRequest& m,
                          bool withProtocol = true);
// `kind` lets the P2P data channel reuse these layouts under its own kind numbers.
void AppendDataToClient(std::vector<std::uint8_t>& out, bool udp, std::uint16_t key,
                        std::uint32_t targetIp, std::uint16_t targetPort,
                        std::span<const std::uint8_t> data, std::uint8_t kind = kDataToClient);
void AppendDataToServer(std::vector<std::uint8_t>& out, bool udp, std::uint16_t key,
                        std::span<const std::uint8_t> data, std::uint8_t kind = kDataToServer);
void AppendClose(std::vector<std::uint8_t>& out, std::uint16_t key);
void AppendServerStatus(std::vector<std::uint8_t>& out, std::uint16_t status);
void AppendMappingStatus(std::vector<std::uint8_t>& out, std::uint16_t status, std::uint16_t id,
                         std::uint16_t port);

// Reassembles frames. Put consumes bytes up to the end of one frame; once Done, Payload
// is valid until Next. A declared length of 0 or above the limit is a broken stream: Put
// fails and the connection ends.
class FrameReader : public relay::FrameDecoder {
  public:
    explicit FrameReader(std::size_t maxPayload = kMaxPayload)
        : relay::FrameDecoder(maxPayload, 1) {}
};

// Data frames of one key laid out in one buffer: a scatter read fills their chunks in
// place and the buffer leaves as it is, without a copy between the socket and the frames.
class DataFrames {
  public:
    // Room for `frames` chunks (at least one); `kind` as in the encoders.
    static DataFrames ToClient(bool udp, std::uint16_t key, std::uint32_t targetIp,
                               std::uint16_t targetPort, std::size_t frames,
                               std::uint8_t kind = kDataToClient);
    static DataFrames ToServer(bool udp, std::uint16_t key, std::size_t frames,
                               std::uint8_t kind = kDataToServer);

    std::size_t Slots() const { return slots_; }
    // The chunk of frame i, kChunk bytes.
    std::span<std::uint8_t> Slot(std::size_t i);
    // `n` bytes (1 .. Slots() x kChunk) were read into the slots in order: the frames that
    // hold them, as one buffer.
    std::vector<std::uint8_t> Take(std::size_t n) &&;

  private:
    DataFrames(std::vector<std::uint8_t> head, std::size_t frames);

    std::vector<std::uint8_t> head_;  // the payload before the chunk: kind byte and fields
    std::size_t slots_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// Frames in one run at most: their data goes out in one gather write.
inline constexpr std::size_t kMaxRunFrames = 64;

// The whole stream data frames of one key at the start of a reader's input, taken together
// so their data leaves in one write.
struct DataRun {
    std::uint16_t key = 0;
    std::uint32_t targetIp = 0;  // kind 12: the first frame's target
    std::uint16_t targetPort = 0;
    std::vector<std::span<const std::uint8_t>> data;  // views into the input
    std::size_t size = 0;                              // data bytes
    std::size_t used = 0;                              // input bytes spanned
};

// Between frames, when `bytes` starts with a whole stream (not UDP) frame of `kind` (12 or
// 13): fills `run` with it and the whole frames of the same key after it, up to about
// `maxBytes` of data and kMaxRunFrames frames. False when `bytes` starts otherwise, or
// when `reader` is in the middle of a frame; the caller then feeds the reader as usual, which also reports broken
// lengths and short payloads.
bool TakeDataRun(const FrameReader& reader, std::span<const std::uint8_t> bytes,
                 std::uint8_t kind, std::size_t maxBytes, DataRun& run);

// "a.b.c.d" to the number whose most significant byte is a; a part that is no number
// counts 0, parts after the fourth are ignored.
std::uint32_t StringIpToInt(std::string_view text);
std::string IpIntToString(std::uint32_t ip);

}  // namespace qvhub::tunnel
