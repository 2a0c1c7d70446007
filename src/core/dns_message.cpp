#include "core/dns_message.h"

#include <fmt/format.h>

namespace qvhub::core {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIN = 1;
constexpr std::size_t kHeaderSize = 12;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A cursor over the packet that refuses to step past its end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

    bool U16(std::uint16_t& v) {
        if (p_.size() - pos_ < 2) return false;
        v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Skip(std::size_t n) {
        if (p_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    // Steps over a name. Compression pointers end a name in two bytes, so the cursor
    // never follows them and cannot be sent round in a loop.
    bool SkipName() {
        for (std::size_t labels = 0; labels < 128; ++labels) {
            if (pos_ >= p_.size()) return false;
            const std::uint8_t len = p_[pos_];
            if ((len & 0xc0) == 0xc0) return Skip(2);
            if ((len & 0xc0) != 0) return false;  // reserved label kinds
            if (!Skip(1u + len)) return false;
            if (len == 0) return true;
        }
        return false;
    }
    std::span<const std::uint8_t> Bytes(std::size_t n) {
        auto out = p_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::size_t Left() const { return p_.size() - pos_; }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> BuildAQuery(std::uint16_t id, std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return Fail("dns: empty host name");
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + name.size() + 6);
    Put16(out, id);
    Put16(out, 0x0100);  // standard query, recursion desired
    Put16(out, 1);       // one question
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const auto label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63)
            return Fail("dns: bad host name {}", std::string(name));
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        start = dot + 1;
    }
    out.push_back(0);
    if (out.size() - kHeaderSize > 255) return Fail("dns: host name too long");
    Put16(out, kTypeA);
    Put16(out, kClassIN);
    return out;
}

Result<AReply> ParseAReply(std::span<const std::uint8_t> packet, std::uint16_t id) {
    AReply reply;
    Reader r(packet);
    std::uint16_t gotId = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.U16(gotId) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
        return reply;  // too short to be our reply
    if (gotId != id || (flags & 0x8000) == 0) return reply;
    reply.matches = true;

    const auto bad = [] { return Fail("dns: malformed reply"); };
    for (std::uint16_t i = 0; i < qd; ++i)
        if (!r.SkipName() || !r.Skip(4)) return bad();
    for (std::uint16_t i = 0; i < an; ++i) {
        std::uint16_t type = 0, cls = 0, ttlHigh = 0, ttlLow = 0, len = 0;
        if (!r.SkipName() || !r.U16(type) || !r.U16(cls) || !r.U16(ttlHigh) || !r.U16(ttlLow) ||
            !r.U16(len) || r.Left() < len)
            return bad();
        auto data = r.Bytes(len);
        if (type == kTypeA) {
            if (len != 4) return bad();
            reply.addresses.push_back(
                fmt::format("{}.{}.{}.{}", data[0], data[1], data[2], data[3]));
        }
    }
    return reply;
}

}  // namespace qvhub::core
