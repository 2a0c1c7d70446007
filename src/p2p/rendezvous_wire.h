#pragma once

// The rendezvous protocol's messages, without sockets. Every message is one JSON object
// whose values are all texts, written in one piece with no framing:
//   registration (device -> server): {"brFlag","ip","ipv6"?,"natType","token"}
//   pairing answer (server -> device): {"address","brFlag","brServer","natType"}
//   refusal (server -> a third device): {"address":"failed"}
// Once linked through the server, the answer is followed on the same connection by the
// peer's tunnel frames, so the client takes exactly one object off the stream.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::p2p {

using TextObject = std::map<std::string, std::string>;

inline constexpr std::string_view kRefusal = R"({"address":"failed"})";
// Largest registration or answer: one read of this many bytes must hold it.
inline constexpr std::size_t kMessageLimit = 1024;

// A JSON object of texts; any other value (number, nested object, ...) fails.
Result<TextObject> ParseTextObject(std::string_view text);
// "map[k:v ...]" for log lines, the token's characters as asterisks.
std::string MaskedObject(const TextObject& o);
std::string MaskToken(std::string_view token);

struct Registration {
    std::string token;
    std::string ipv6;
    std::string natType;
    std::string brFlag;
};
Registration RegistrationOf(const TextObject& o);

struct PairingAnswer {
    std::string address;
    std::string brFlag;
    std::string brServer;
    std::string natType;
};
std::string EncodeAnswer(const PairingAnswer& a);
PairingAnswer AnswerOf(const TextObject& o);

// The address each device learns: with both ipv6 texts present the second device gets
// "[" + the first's ipv6 (so it begins "[[": it waits to be dialled), the first the
// second's ipv6; otherwise each gets the other's connection address.
struct PairAddresses {
    std::string forFirst;
    std::string forSecond;
    bool ipv6 = false;
};
PairAddresses ChooseAddresses(std::string_view firstAddress, std::string_view firstIpv6,
                              std::string_view secondAddress, std::string_view secondIpv6);

// The registration a slot sends: keys in sorted order, "ipv6" only when given.
std::string EncodeRegistration(std::string_view token, std::string_view ip, bool brFlag,
                               std::string_view ipv6);

// The length of the first whole JSON object at the start of `bytes` (leading white space
// included); nullopt while it is incomplete; an error when the bytes cannot begin one.
Result<std::optional<std::size_t>> FirstObjectEnd(std::string_view bytes);

}  // namespace qvhub::p2p
