#pragma once

// SOCKS5 negotiation (greeting, username/password login, request) and the UDP datagram
// header, without sockets. Put() takes exactly the bytes the negotiation needs, so what
// follows the request is left to the caller.
//
//   greeting  05 N m1..mN             -> 05 00 | 05 02 | 05 FF
//   login     01 ULEN user PLEN pass  -> 01 00 | 01 01
//   request   05 CMD 00 ATYP addr port -> 05 REP 00 ATYP bnd.addr bnd.port
//   ATYP 1: 4 bytes; 3: length byte + name; 4: 16 bytes; port big-endian
//   UDP       00 00 FRAG ATYP addr port data

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::proxy {

enum class Socks5Rep : std::uint8_t {
    kSuccess = 0x00,
    kGeneralFailure = 0x01,  // the UDP relay socket cannot be opened
    kNotAllowed = 0x02,      // destination outside the destination rule, or port 0
    kHostUnreachable = 0x04,
    kBadRequest = 0x05,
    kCommandUnsupported = 0x07,
    kAtypUnsupported = 0x08,
};

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;
inline constexpr std::uint8_t kAtypV4 = 1;
inline constexpr std::uint8_t kAtypName = 3;
inline constexpr std::uint8_t kAtypV6 = 4;

struct Socks5Address {
    std::uint8_t atyp = 0;
    std::array<std::uint8_t, 16> ip{};  // first 4 bytes for ATYP 1
    std::string name;                   // ATYP 3
    std::uint16_t port = 0;
};

struct Socks5Request {
    std::uint8_t cmd = 0;
    Socks5Address dst;
};

// The 10-byte failure reply.
std::array<std::uint8_t, 10> Socks5FailureReply(Socks5Rep rep);
// The success reply with a bound address (an IPv4 address as ATYP 1, else ATYP 4).
std::vector<std::uint8_t> Socks5SuccessReply(std::span<const std::uint8_t> ip, std::uint16_t port);

class Socks5Negotiation {
  public:
    // Empty: no login. Otherwise every login goes through it.
    using CheckLogin = std::function<bool(std::string_view user, std::string_view password)>;

    explicit Socks5Negotiation(CheckLogin check);

    // Bytes taken; never more than the negotiation needs.
    std::size_t Put(std::span<const std::uint8_t> bytes);

    bool Done() const { return phase_ == Phase::kDone; }
    bool Failed() const { return phase_ == Phase::kFailed; }
    // Replies to send, in order; the caller clears it after sending.
    std::vector<std::uint8_t>& Out() { return out_; }
    const Socks5Request& Request() const { return request_; }
    const std::string& ErrorText() const { return error_; }

  private:
    enum class Phase {
        kGreeting, kMethods, kLoginHead, kUser, kPasswordLength, kPassword,
        kRequestHead, kNameLength, kAddress, kPort, kDone, kFailed,
    };
    void Step();
    void Fail(std::string text, std::span<const std::uint8_t> reply);
    void FailRequest(std::string text, Socks5Rep rep);

    CheckLogin check_;
    Phase phase_ = Phase::kGreeting;
    std::size_t want_ = 2;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint8_t> out_;
    std::string user_;
    Socks5Request request_;
    std::string error_;
};

struct Socks5UdpHeader {
    Socks5Address dst;
    std::size_t size = 0;  // header bytes before the data
};

// One client datagram's header. Errors carry the system's texts.
Result<Socks5UdpHeader> ParseSocks5UdpHeader(std::span<const std::uint8_t> datagram);

}  // namespace qvhub::proxy
