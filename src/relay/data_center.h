#pragma once

// The data-centre client: registers this installation's own mapping server with a relay
// registry (the data centre), keeps the registration alive, lists the registry's servers
// and selects or releases the relay this installation uses. Three loops (registration,
// heartbeat, mapping check) run on an injected clock; the operations below are called by
// web handlers of other modules too. Keys and tokens never reach a log.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "relay/relay_timings.h"

namespace qvhub::relay::dataserver {

inline constexpr std::string_view kLinkClosed = "Server service has been shut down";

// One row of the data centre's server list.
struct ServerData {
    int ConnectNum = 0;
    int MaxConnectNum = 0;
    std::string IpAddr;
    std::string Name;
    std::string SubName;  // filled by the server pages
    std::int64_t Port = 0;
    std::int64_t TunnelServerPort = 0;
    std::int64_t P2PServerPort = 0;
    std::string PrivToken;
    bool Status = false;
    bool Global = false;
    bool IsBelong = false;
    bool SelectStatus = false;  // filled by the server pages
    std::string Remark;
    std::string SecondToken;
    bool SecondTokenFlag = false;  // filled by the server pages
};

// A reply read strictly: a JSON object whose "errCode" is a number and whose "errMsg"
// and "tips" are texts when present.
struct Reply {
    bool ok = false;  // errCode 0
    bool code100 = false;
    std::string errMsg;
    std::optional<std::string> tips;
};
Result<Reply> ReadReply(std::string_view body);
// The rows of a list reply ("data": an array or null); a row with a field of the wrong
// type fails the whole list.
Result<std::vector<ServerData>> ReadServerList(std::string_view body);

// The local server's name tied to this machine: the new name, or nullopt when the stored
// one stays. foreignTail is set when a 43-byte name carried another machine's id.
struct NameFix {
    std::optional<std::string> name;
    bool foreignTail = false;
};
NameFix FixLocalName(std::string_view stored, std::string_view machineID, std::int64_t nowUnix);

class DataCenter {
  public:
    DataCenter(platform::Clock& clock, RelayTimings timings, std::string machineID);
    ~DataCenter();  // stops and joins the loops
    DataCenter(const DataCenter&) = delete;
    DataCenter& operator=(const DataCenter&) = delete;

    // Starts the registration, heartbeat and mapping-check loops; returns at once.
    void Start();
    void Stop();

    // Registers the local server under name; on a refusal *message is the data centre's
    // text (empty for transport and reading failures).
    Status PostConnectDataServer(std::string_view name, std::string* message = nullptr);
    // Pushes the local server's record; registers first when no key is held, and once
    // more (then updates again) when retry is set and the record is unknown.
    Status UpdateLocalServer(bool retry);
    // The list reply's body; mode "all" asks for every group.
    Result<std::string> GetServerList(std::string_view mode, std::string_view selectName);
    Status SelectServer(std::string_view name);
    Status UnSelectServer(bool force);
    Status GetFromHB(std::string_view ownName, std::string_view selectedName);
    // One heartbeat naming the stored selection, never overlapping a selection or release;
    // sets HeartbeatOK.
    bool SendHeartbeat();

    std::string RegistryKey() const;
    void ClearRegistryKey();
    std::string RegistryTips() const;
    bool Registered() const { return dataCenterRegistered_.load(); }
    bool HeartbeatOK() const { return heartbeatOK_.load(); }
    const std::string& MachineID() const { return machineID_; }

    // The loops; each runs until stop is requested (the registration loop also ends when
    // the link is closed at its start or a save of the local record fails).
    void ConnectDataServer(std::stop_token stop);
    void SendHBToDataServer(std::stop_token stop);
    void PeriodCheckMappingStatus(std::stop_token stop);

  private:
    struct Exchange;
    Result<Reply> Call(std::string_view what, Exchange& x);
    Status PostSelectServer(std::string_view ownName, std::string_view serverName);
    Status PostUnSelectServer(std::string_view ownName, std::string_view serverName);
    Status SelectServerLocked(std::string_view name);
    std::int64_t NowUnix() const;

    platform::Clock& clock_;
    const RelayTimings timings_;
    const std::string machineID_;
    std::atomic<bool> dataCenterRegistered_{false};
    std::atomic<bool> heartbeatOK_{false};
    mutable std::mutex dataCenterMutex_;  // registryKey_ and registryTips_ only, never across I/O
    // Orders selections, unselections, heartbeats and the registration loop's reselect,
    // across their registry calls, so none brings back a relay the user has just left.
    std::mutex selectionMutex_;
    // One registration at a time, across its call: the next one shows the keys the one
    // before got (over loopback a registration without them is refused).
    std::mutex registrationMutex_;
    std::string registryKey_;
    std::string registryTips_;
    std::vector<std::jthread> tasks_;
};

// The process's client (system clock, the process's relay timings, the machine id).
DataCenter& DataServer();
// Start step: computes the machine id and starts the process client's loops.
void InitDataCenter(std::stop_token stop);

// The process client's operations, for the other modules' handlers.
Status UpdateLocalServer(bool retry);
Result<std::string> GetServerList(std::string_view mode, std::string_view selectName);
Status SelectServer(std::string_view name);
Status UnSelectServer(bool force);
std::string RegistryTips();
void ClearRegistryKey();

}  // namespace qvhub::relay::dataserver
