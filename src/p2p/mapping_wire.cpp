#include "p2p/mapping_wire.h"

namespace qvhub::p2p {

std::optional<MappingFrame> ParseMappingFrame(std::span<const std::uint8_t> p) {
    if (p.empty()) return std::nullopt;
    MappingFrame f;
    f.kind = tunnel::KindOf(p[0]);
    f.udp = tunnel::IsUdp(p[0]);
    const auto id = [&] { return static_cast<std::uint16_t>(p[1] << 8 | p[2]); };
    switch (f.kind) {
        case kMappingClose:
        case kMappingTargetClosed:
            if (p.size() < 3) return std::nullopt;
            f.id = id();
            return f;
        case kMappingDataBack:
            if (p.size() < 3) return std::nullopt;
            f.id = id();
            f.data = p.subspan(3);
            return f;
        case kMappingOpenData:
            if (p.size() < 9) return std::nullopt;
            f.id = id();
            f.targetIp = static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[4]) << 16 |
                         static_cast<std::uint32_t>(p[5]) << 8 | p[6];
            f.targetPort = static_cast<std::uint16_t>(p[7] << 8 | p[8]);
            f.data = p.subspan(9);
            return f;
        default: return f;
    }
}

void AppendOpenData(std::vector<std::uint8_t>& out, bool udp, std::uint16_t id, std::uint32_t ip,
                    std::uint16_t port, std::span<const std::uint8_t> data) {
    tunnel::AppendDataToClient(out, udp, id, ip, port, data, kMappingOpenData);
}

void AppendDataBack(std::vector<std::uint8_t>& out, bool udp, std::uint16_t id,
                    std::span<const std::uint8_t> data) {
    tunnel::AppendDataToServer(out, udp, id, data, kMappingDataBack);
}

void AppendIdFrame(std::vector<std::uint8_t>& out, MappingKind kind, std::uint16_t id) {
    out.insert(out.end(), {0, 0, 0, 5, kind, static_cast<std::uint8_t>(id >> 8),
                           static_cast<std::uint8_t>(id), 0, 0});
}

bool TakeMappingRun(const tunnel::FrameReader& reader, std::span<const std::uint8_t> bytes,
                    std::size_t maxBytes, MappingRun& run) {
    run.data.clear();
    run.size = 0;
    run.used = 0;
    while (run.data.empty() || (run.size < maxBytes && run.data.size() < tunnel::kMaxRunFrames)) {
        auto whole = reader.TakeWhole(bytes.subspan(run.used));
        if (!whole || !*whole) break;  // broken, partial or no more input
        const auto f = ParseMappingFrame((*whole)->payload);
        if (!f || f->udp || (f->kind != kMappingDataBack && f->kind != kMappingOpenData)) break;
        if (run.data.empty()) {
            run.kind = f->kind;
            run.id = f->id;
            run.targetIp = f->targetIp;
            run.targetPort = f->targetPort;
        } else if (f->kind != run.kind || f->id != run.id) {
            break;
        }
        run.data.push_back(f->data);
        run.size += f->data.size();
        run.used += (*whole)->used;
    }
    return !run.data.empty();
}

}  // namespace qvhub::p2p
