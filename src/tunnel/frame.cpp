#include "tunnel/frame.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qvhub::tunnel {
namespace {

void Put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint64_t Get(std::span<const std::uint8_t> p, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[at + i];
    return v;
}
std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(Get(p, at, 2));
}
std::uint32_t Get32(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(Get(p, at, 4));
}

// Room for one more frame of `more` bytes; grows geometrically, so appending many frames to
// one buffer stays linear.
void Reserve(std::vector<std::uint8_t>& out, std::size_t more) {
    const std::size_t need = out.size() + more;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// Reserves the length field; Finish fills it once the payload is in.
std::size_t Begin(std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    return at;
}
void Finish(std::vector<std::uint8_t>& out, std::size_t at) {
    const auto n = static_cast<std::uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
}

std::uint8_t KindByte(std::uint8_t kind, bool udp) {
    return static_cast<std::uint8_t>(kind + (udp ? kUdpFlag : 0));
}

std::span<const std::uint8_t> Cut(std::span<const std::uint8_t> data) {
    return data.first(std::min(data.size(), kChunk));
}

}  // namespace

std::size_t MinimumPayload(std::uint8_t kind, std::size_t mappingRequestMin) {
    switch (kind) {
        case kPolicy: return kPolicySize;
        case kMappingRequest: return mappingRequestMin;
        case kDataToClient: return 9;
        case kDataToServer: return 3;
        case kClose: return 3;
        case kServerStatus: return 3;
        case kMappingStatus: return 7;
        default: return 0;
    }
}

Message ParseMessage(std::span<const std::uint8_t> p, std::size_t mappingRequestMin) {
    if (p.empty()) return SizeError{0, 0};
    const std::uint8_t kind = KindOf(p[0]);
    const bool udp = IsUdp(p[0]);
    const std::size_t min = MinimumPayload(kind, mappingRequestMin);
    if (min == 0) return UnknownKind{kind};
    if (p.size() < min) return SizeError{kind, p.size()};
    switch (kind) {
        case kPolicy:
            return Policy{Get32(p, 1),  Get32(p, 5),  Get(p, 9, 8),
                          Get(p, 17, 8), static_cast<std::int64_t>(Get(p, 25, 8)),
                          Get16(p, 33), Get16(p, 35), Get16(p, 37)};
        case kMappingRequest:
            return MappingRequest{udp,          Get16(p, 1), Get16(p, 3), Get32(p, 5),
                                  Get16(p, 9), p.size() > 11 ? p[11] : std::uint8_t{0}};
        case kDataToClient:
            return DataToClient{udp, Get16(p, 1), Get32(p, 3), Get16(p, 7), p.subspan(9)};
        case kDataToServer: return DataToServer{udp, Get16(p, 1), p.subspan(3)};
        case kClose: return CloseKey{Get16(p, 1)};
        case kServerStatus: return ServerStatus{Get16(p, 1)};
        default: return MappingStatus{Get16(p, 1), Get16(p, 3), Get16(p, 5)};
    }
}

void AppendPolicy(std::vector<std::uint8_t>& out, const Policy& p) {
    const auto at = Begin(out);
    Put8(out, kPolicy);
    Put32(out, p.uploadSpeed);
    Put32(out, p.downloadSpeed);
    Put64(out, p.usedSize);
    Put64(out, p.totalSize);
    Put64(out, static_cast<std::uint64_t>(p.validTime));
    Put16(out, p.mappingNum);
    Put16(out, p.connectNum);
    Put16(out, p.totalConnectNum);
    Finish(out, at);
}

void AppendMappingRequest(std::vector<std::uint8_t>& out, const MappingRequest& m,
                          bool withProtocol) {
    const auto at = Begin(out);
    Put8(out, KindByte(kMappingRequest, m.udp));
    Put16(out, m.id);
    Put16(out, m.port);
    Put32(out, m.targetIp);
    Put16(out, m.targetPort);
    if (withProtocol) Put8(out, m.protocol);
    Finish(out, at);
}

void AppendDataToClient(std::vector<std::uint8_t>& out, bool udp, std::uint16_t key,
                        std::uint32_t targetIp, std::uint16_t targetPort,
                        std::span<const std::uint8_t> data, std::uint8_t kind) {
    data = Cut(data);
    Reserve(out, 13 + data.size());
    const auto at = Begin(out);
    Put8(out, KindByte(kind, udp));
    Put16(out, key);
    Put32(out, targetIp);
    Put16(out, targetPort);
    out.insert(out.end(), data.begin(), data.end());
    Finish(out, at);
}

void AppendDataToServer(std::vector<std::uint8_t>& out, bool udp, std::uint16_t key,
                        std::span<const std::uint8_t> data, std::uint8_t kind) {
    data = Cut(data);
    Reserve(out, 7 + data.size());
    const auto at = Begin(out);
    Put8(out, KindByte(kind, udp));
    Put16(out, key);
    out.insert(out.end(), data.begin(), data.end());
    Finish(out, at);
}

void AppendClose(std::vector<std::uint8_t>& out, std::uint16_t key) {
    const auto at = Begin(out);
    Put8(out, kClose);
    Put16(out, key);
    Finish(out, at);
}

void AppendServerStatus(std::vector<std::uint8_t>& out, std::uint16_t status) {
    const auto at = Begin(out);
    Put8(out, kServerStatus);
    Put16(out, status);
    Finish(out, at);
}

void AppendMappingStatus(std::vector<std::uint8_t>& out, std::uint16_t status, std::uint16_t id,
                         std::uint16_t port) {
    const auto at = Begin(out);
    Put8(out, kMappingStatus);
    Put16(out, status);
    Put16(out, id);
    Put16(out, port);
    Finish(out, at);
}

DataFrames::DataFrames(std::vector<std::uint8_t> head, std::size_t frames)
    : head_(std::move(head)), slots_(std::max<std::size_t>(frames, 1)) {
    buffer_.resize(slots_ * (4 + head_.size() + kChunk));
}

DataFrames DataFrames::ToClient(bool udp, std::uint16_t key, std::uint32_t targetIp,
                                std::uint16_t targetPort, std::size_t frames, std::uint8_t kind) {
    std::vector<std::uint8_t> head;
    Put8(head, KindByte(kind, udp));
    Put16(head, key);
    Put32(head, targetIp);
    Put16(head, targetPort);
    return DataFrames(std::move(head), frames);
}

DataFrames DataFrames::ToServer(bool udp, std::uint16_t key, std::size_t frames, std::uint8_t kind) {
    std::vector<std::uint8_t> head;
    Put8(head, KindByte(kind, udp));
    Put16(head, key);
    return DataFrames(std::move(head), frames);
}

std::span<std::uint8_t> DataFrames::Slot(std::size_t i) {
    const std::size_t stride = 4 + head_.size() + kChunk;
    return std::span(buffer_).subspan(i * stride + 4 + head_.size(), kChunk);
}

std::vector<std::uint8_t> DataFrames::Take(std::size_t n) && {
    n = std::min(n, slots_ * kChunk);
    const std::size_t stride = 4 + head_.size() + kChunk;
    std::size_t end = 0;
    for (std::size_t i = 0, left = n; left > 0; ++i) {
        const std::size_t chunk = std::min(left, kChunk);
        left -= chunk;
        std::uint8_t* at = buffer_.data() + i * stride;
        const auto len = static_cast<std::uint32_t>(head_.size() + chunk);
        for (int b = 0; b < 4; ++b) at[b] = static_cast<std::uint8_t>(len >> (24 - 8 * b));
        std::copy(head_.begin(), head_.end(), at + 4);
        end = i * stride + 4 + len;
    }
    buffer_.resize(end);
    return std::move(buffer_);
}

bool TakeDataRun(const FrameReader& reader, std::span<const std::uint8_t> bytes,
                 std::uint8_t kind, std::size_t maxBytes, DataRun& run) {
    run.data.clear();
    run.size = 0;
    run.used = 0;
    while (run.data.empty() || (run.size < maxBytes && run.data.size() < kMaxRunFrames)) {
        auto whole = reader.TakeWhole(bytes.subspan(run.used));
        if (!whole || !*whole) break;  // broken, partial or no more input
        const auto message = ParseMessage((*whole)->payload);
        std::uint16_t key = 0;
        std::span<const std::uint8_t> data;
        if (const auto* c = std::get_if<DataToClient>(&message); c && kind == kDataToClient && !c->udp) {
            key = c->key;
            data = c->data;
            if (run.data.empty()) {
                run.targetIp = c->targetIp;
                run.targetPort = c->targetPort;
            }
        } else if (const auto* s = std::get_if<DataToServer>(&message);
                   s && kind == kDataToServer && !s->udp) {
            key = s->key;
            data = s->data;
        } else {
            break;
        }
        if (run.data.empty())
            run.key = key;
        else if (key != run.key)
            break;
        run.data.push_back(data);
        run.size += data.size();
        run.used += (*whole)->used;
    }
    return !run.data.empty();
}

std::uint32_t StringIpToInt(std::string_view text) {
    std::uint32_t ip = 0;
    for (int i = 0; i < 4; ++i) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        std::uint32_t v = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc{} || end != part.data() + part.size()) v = 0;
        ip |= (v & 0xff) << (24 - 8 * i);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return ip;
}

std::string IpIntToString(std::uint32_t ip) {
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

}  // namespace qvhub::tunnel
