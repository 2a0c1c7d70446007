#pragma once

// The rendezvous server's table of tokens and the devices registered under each, without
// sockets: connections are named by the server's ids. At most two devices per token and
// `maxTokens` tokens; what a registration does to the table is one call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvhub::p2p {

struct Device {
    std::string Token;
    std::string IPv6;
    std::string Address;  // the connection's remote address, "ip:port" or "[ip6]:port"
    std::string BrFlag;
    std::string NATType;
    std::uint64_t conn = 0;
};

enum class Entered {
    First,     // a new token: the device waits for its partner
    Replaced,  // same address as a waiting device: it takes that entry's place
    Paired,    // the pool now holds two: run the exchange with this one as second
    Refused,   // a third device: answer the refusal
    Full,      // no room for another token
};

struct EnterResult {
    Entered outcome = Entered::First;
    std::optional<std::uint64_t> dropped;  // the connection of a replaced entry
};

class RendezvousPools {
  public:
    explicit RendezvousPools(std::size_t maxTokens = 4096) : maxTokens_(maxTokens) {}

    EnterResult Enter(Device d);
    // The pair of a token for its exchange: the first device whose address differs from
    // the second's, and the second (by connection).
    std::optional<std::pair<Device, Device>> Pair(const std::string& token,
                                                  std::uint64_t secondConn) const;
    // Removes the entry of this connection; the devices left, nullopt when it was not
    // there. An emptied token is removed.
    std::optional<std::size_t> Remove(const std::string& token, std::uint64_t conn);
    bool HasToken(const std::string& token) const { return pools_.contains(token); }
    // The devices under `token` when `conn` is one of them (0 when it is not).
    std::size_t DevicesWith(const std::string& token, std::uint64_t conn) const;
    // Every connection in the table (a restart forgets them).
    std::vector<std::uint64_t> Connections() const;
    // {"<token>": {"Client": [{"Token","IPv6","Conn":{},"Address","BrFlag","NATType"}]}}
    nlohmann::ordered_json ToJson() const;

  private:
    std::size_t maxTokens_;
    std::map<std::string, std::vector<Device>> pools_;
};

}  // namespace qvhub::p2p
