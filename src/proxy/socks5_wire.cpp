#include "proxy/socks5_wire.h"

#include <algorithm>

namespace qvhub::proxy {

std::array<std::uint8_t, 10> Socks5FailureReply(Socks5Rep rep) {
    return {0x05, static_cast<std::uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> Socks5SuccessReply(std::span<const std::uint8_t> ip, std::uint16_t port) {
    std::vector<std::uint8_t> r{0x05, 0x00, 0x00};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip.size() == 4) {
        r.push_back(kAtypV4);
        r.insert(r.end(), ip.begin(), ip.end());
    } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
        r.push_back(kAtypV4);
        r.insert(r.end(), ip.begin() + 12, ip.end());
    } else {
        r.push_back(kAtypV6);
        r.insert(r.end(), ip.begin(), ip.end());
    }
    r.push_back(static_cast<std::uint8_t>(port >> 8));
    r.push_back(static_cast<std::uint8_t>(port & 0xff));
    return r;
}

Socks5Negotiation::Socks5Negotiation(CheckLogin check) : check_(std::move(check)) {}

std::size_t Socks5Negotiation::Put(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (!Done() && !Failed() && taken < bytes.size()) {
        const std::size_t n = std::min(want_ - buf_.size(), bytes.size() - taken);
        buf_.insert(buf_.end(), bytes.begin() + taken, bytes.begin() + taken + n);
        taken += n;
        while (!Done() && !Failed() && buf_.size() == want_) Step();
    }
    return taken;
}

void Socks5Negotiation::Fail(std::string text, std::span<const std::uint8_t> reply) {
    error_ = std::move(text);
    out_.insert(out_.end(), reply.begin(), reply.end());
    phase_ = Phase::kFailed;
}

void Socks5Negotiation::FailRequest(std::string text, Socks5Rep rep) {
    Fail(std::move(text), Socks5FailureReply(rep));
}

// Called when buf_ holds want_ bytes; sets the next want_ (0 moves straight on).
void Socks5Negotiation::Step() {
    static constexpr std::uint8_t kNoMethod[] = {0x05, 0xff};
    static constexpr std::uint8_t kLoginRefused[] = {0x01, 0x01};
    const auto b = buf_;
    buf_.clear();
    switch (phase_) {
        case Phase::kGreeting:
            if (b[0] != 5 || b[1] == 0) return Fail("unsupported socks version", kNoMethod);
            phase_ = Phase::kMethods;
            want_ = b[1];
            return;
        case Phase::kMethods:
            // The offered methods do not matter: with credentials set, login it is.
            out_.push_back(0x05);
            out_.push_back(check_ ? 0x02 : 0x00);
            phase_ = check_ ? Phase::kLoginHead : Phase::kRequestHead;
            want_ = check_ ? 2 : 4;
            return;
        case Phase::kLoginHead:
            if (b[0] != 1 || b[1] == 0)
                return Fail("unsupported auth version or username is empty", kLoginRefused);
            phase_ = Phase::kUser;
            want_ = b[1];
            return;
        case Phase::kUser:
            user_.assign(b.begin(), b.end());
            phase_ = Phase::kPasswordLength;
            want_ = 1;
            return;
        case Phase::kPasswordLength:
            if (b[0] == 0) return Fail("password is empty", kLoginRefused);
            phase_ = Phase::kPassword;
            want_ = b[0];
            return;
        case Phase::kPassword: {
            const std::string password(b.begin(), b.end());
            if (!check_(user_, password)) return Fail("username or password invalid", kLoginRefused);
            out_.push_back(0x01);
            out_.push_back(0x00);
            phase_ = Phase::kRequestHead;
            want_ = 4;
            return;
        }
        case Phase::kRequestHead:
            if (b[0] != 5) return FailRequest("unsupported socks version", Socks5Rep::kBadRequest);
            if (b[1] != kCmdConnect && b[1] != kCmdUdpAssociate)
                return FailRequest("unsupported CMD", Socks5Rep::kCommandUnsupported);
            request_.cmd = b[1];
            request_.dst.atyp = b[3];
            if (b[3] == kAtypV4) {
                phase_ = Phase::kAddress;
                want_ = 4;
            } else if (b[3] == kAtypV6) {
                phase_ = Phase::kAddress;
                want_ = 16;
            } else if (b[3] == kAtypName) {
                phase_ = Phase::kNameLength;
                want_ = 1;
            } else {
                return FailRequest("unsupported ATYP", Socks5Rep::kAtypUnsupported);
            }
            return;
        case Phase::kNameLength:
            if (b[0] == 0) return FailRequest("length of domain is zero", Socks5Rep::kBadRequest);
            phase_ = Phase::kAddress;
            want_ = b[0];
            return;
        case Phase::kAddress:
            if (request_.dst.atyp == kAtypName)
                request_.dst.name.assign(b.begin(), b.end());
            else
                std::copy(b.begin(), b.end(), request_.dst.ip.begin());
            phase_ = Phase::kPort;
            want_ = 2;
            return;
        case Phase::kPort:
            request_.dst.port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
            phase_ = Phase::kDone;
            return;
        case Phase::kDone:
        case Phase::kFailed:
            return;
    }
}

Result<Socks5UdpHeader> ParseSocks5UdpHeader(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[0] != 0 || d[1] != 0) return qvhub::Fail("fail");
    if (d[2] != 0) return qvhub::Fail("fail");
    Socks5UdpHeader h;
    h.dst.atyp = d[3];
    std::size_t at = 4;
    switch (d[3]) {
        case kAtypV4:
            if (d.size() < 10) return qvhub::Fail("header is too short for IPv4");
            std::copy_n(d.begin() + 4, 4, h.dst.ip.begin());
            at = 8;
            break;
        case kAtypV6:
            if (d.size() < 22) return qvhub::Fail("header is too short for IPv6");
            std::copy_n(d.begin() + 4, 16, h.dst.ip.begin());
            at = 20;
            break;
        case kAtypName: {
            const std::size_t len = d.size() > 4 ? d[4] : 0;
            if (len == 0 || d.size() < 7 + len) return qvhub::Fail("header is too short for domain");
            h.dst.name.assign(d.begin() + 5, d.begin() + 5 + static_cast<std::ptrdiff_t>(len));
            at = 5 + len;
            break;
        }
        default:
            return qvhub::Fail("unsupported atyp");
    }
    h.dst.port = static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
    h.size = at + 2;
    return h;
}

}  // namespace qvhub::proxy
