#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/settings_record.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::relay::registry {

// One registered installation. Lives in memory only.
struct DataList {
    std::string Name;
    std::string IpAddr;
    std::string ExportIP;  // the requester's socket address at creation; never sent
    std::string Keys;
    std::int64_t Port = 0;
    std::int64_t TunnelServerPort = 0;
    std::int64_t P2PServerPort = 0;
    std::string PrivToken;
    std::string SecondToken;
    std::string SelectName;
    std::string Platform;
    std::string OS;
    std::string KernelArch;
    bool Global = false;
    bool Status = false;
    bool IsBelong = false;
    std::int64_t CreateTime = 0;
    std::int64_t UpdateTime = 0;
    int ConnectNum = 0;
    int MaxConnectNum = 0;
    std::string Remark;
    std::vector<std::string> ClientName;
};

// One row of the list reply.
struct RetDataList {
    std::string Name;
    std::string IpAddr;
    std::int64_t Port = 0;
    std::int64_t TunnelServerPort = 0;
    std::int64_t P2PServerPort = 0;
    std::string PrivToken;
    std::string SecondToken;
    int ConnectNum = 0;
    int MaxConnectNum = 0;
    std::string Remark;
    bool Status = false;
    bool Global = false;
    bool IsBelong = false;
};

struct Outcome {
    int code = 0;  // 0 success, 1 failure
    std::string msg;
};

struct CreateArgs {
    std::string name, ipAddr, requester, port, tunnelServerPort, p2pServerPort, privToken,
        secondToken, platform, os, kernelArch, remark;
    std::string keys;  // optional: the owner's proof when it registers again
    bool status = false, global = false;
    int maxConnectNum = 0;
};

struct UpdateArgs {
    std::string name, keys, ipAddr, port, tunnelServerPort, p2pServerPort, privToken,
        secondToken, remark;
    bool status = false, global = false;
    int maxConnectNum = 0;
};

// Where the official pairs persist; the registry keeps the live list itself.
struct OfficialStore {
    std::function<Status(const core::OfficialInfo&)> add;
    std::function<Status(std::string_view name)> remove;
};

inline constexpr std::size_t kMaxRecords = 10'000;
inline constexpr std::int64_t kSilenceLimit = 95;  // seconds without a refresh

// The registry's records and official pairs; every operation holds registryLock whole.
class Registry {
  public:
    Registry(platform::Clock& clock, std::string officialIPKey,
             std::vector<core::OfficialInfo> official, OfficialStore store);

    Outcome CreateClientData(const CreateArgs& a);
    Outcome UpdateClientData(const UpdateArgs& a);
    Outcome DataListClientService(std::string_view pn, std::string_view ks, std::string_view sn,
                                  std::vector<RetDataList>& rows);
    Outcome DataSelectServer(std::string_view pn, std::string_view sn, std::string_view ks);
    Outcome DataUnSelectServer(std::string_view pn, std::string_view sn, std::string_view ks);
    Outcome DataHeartbeat(std::string_view pn, std::string_view sn, std::string_view ks);
    Outcome DataProcessOfficialIP(std::string_view name, std::string_view ipAddr,
                                  std::string_view keys, std::string_view flag);

    // One expiry pass; the sweep loop calls it every interval.
    void ExpirePass();
    // Sleeps the interval and runs a pass until stop is requested.
    void StartHBProcess(std::chrono::milliseconds interval, std::stop_token stop);

    // For tests and the status view.
    std::optional<DataList> Find(std::string_view name) const;
    std::size_t Size() const;

  private:
    std::int64_t NowSeconds() const;
    bool Belongs(const DataList& r) const;
    Outcome AddData(DataList r);
    Outcome UpdateData(const DataList& r);
    Outcome SelectLocked(std::string_view pn, std::string_view sn, std::string_view ks);
    Outcome UnselectLocked(std::string_view pn, std::string_view sn, std::string_view ks);

    platform::Clock& clock_;
    const std::string officialIPKey_;
    OfficialStore store_;
    mutable std::mutex registryLock_;  // registryLock: records_ and official_
    std::unordered_map<std::string, DataList> records_;
    std::vector<core::OfficialInfo> official_;
};

// Byte-wise comparison whose time does not depend on where the texts differ.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace qvhub::relay::registry
