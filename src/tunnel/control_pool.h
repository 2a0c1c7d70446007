#pragma once

// The local tunnel's relay keeps one record per control client (control token and bound
// user name, as its handshake sent them) with the mappings it has open. In memory only.
// A record whose client has not been connected for an hour goes at the next sweep, and
// the table is capped, so a template token cannot make it grow without bound. No I/O.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvhub::tunnel {

struct ControlInfo {
    std::string ControlToken;
    std::string BindUsername;
    std::string LocalConn;
    std::uint16_t ListenPort = 0;
    std::string ConnectIP;
    std::uint16_t ConnectPort = 0;
    std::uint8_t Protocol = 0;
    std::int64_t CreateTime = 0;

    // The same mapping: client address, public port, protocol and target.
    bool SameMapping(const ControlInfo& o) const {
        return LocalConn == o.LocalConn && ListenPort == o.ListenPort && Protocol == o.Protocol &&
               ConnectIP == o.ConnectIP && ConnectPort == o.ConnectPort;
    }
};

struct ControlPoolRecord {
    std::string ControlToken;
    std::string BindUsername;
    std::string LocalConn;
    std::string OSType;
    std::string ARCH;
    std::string Platform;
    std::string KernelArch;
    std::string Version;
    std::int64_t CreateTime = 0;
    std::string ExternalIP;
    std::vector<ControlInfo> Infos;
};

// "<control token>@#@<bound user name>".
std::string ControlKey(const std::string& controlToken, const std::string& bindUsername);
// The key for log lines: its control token as asterisks.
std::string MaskedControlKey(const std::string& controlToken, const std::string& bindUsername);

class ControlPoolTable {
  public:
    static constexpr std::size_t kDefaultCap = 4096;
    static constexpr std::int64_t kIdleSeconds = 3600;

    explicit ControlPoolTable(std::size_t cap = kDefaultCap) : cap_(cap) {}

    enum class Added { Created, Kept, Full };
    // Stores the record unless one exists under the key (the first one stays).
    Added AddClient(const std::string& key, ControlPoolRecord record, std::int64_t now);

    enum class Entry { Added, Exists, NoRecord };
    Entry Update(const std::string& key, const ControlInfo& info);
    // Every entry of the same mapping; how many went.
    std::size_t Remove(const std::string& key, const ControlInfo& info);

    // The clean-up: the keys of live connections are fresh now; records idle for
    // kIdleSeconds go. How many went.
    std::size_t Sweep(std::int64_t now, const std::set<std::string>& liveKeys);

    void Clear();
    std::size_t Size() const;
    // {"ControlPool": {key: record}, "Mutex": {}} with the control tokens masked.
    nlohmann::ordered_json ToJson() const;

    // This relay's public address, looked up once and given to the records made later.
    void SetExternalIP(std::string ip);
    std::string ExternalIP() const;

  private:
    const std::size_t cap_;
    mutable std::mutex localControlPoolMutex_;  // guards everything below
    std::map<std::string, ControlPoolRecord> pool_;
    std::map<std::string, std::int64_t> lastLive_;
    std::string externalIp_;
};

}  // namespace qvhub::tunnel
