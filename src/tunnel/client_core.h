#pragma once

// The tunnel client without sockets: the settings record and its mapping operations, the
// policy and status texts, the tick's counter, and what each relay frame changes. The
// connection side (client.h) feeds it and sends what it asks through a ClientLink; saves go
// through a ClientStore, so a failing store can be tested.
//
// Locks: mappingListLock_ guards the record; clientStateMutex_ guards the policy, the
// status text and the connected flag. Order: the list lock first. Frames are handed to the
// link under either (the link never waits).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_record.h"
#include "platform/error.h"
#include "tunnel/frame.h"
#include "tunnel/templates.h"

namespace qvhub::tunnel {

// Client status texts.
inline constexpr std::string_view kClientDisconnected = "与服务端连接已断开";
inline constexpr std::string_view kClientNoRelay = "未选择服务器";
inline constexpr std::string_view kClientRelayUnsupported = "选择的服务端不支持该功能";
inline constexpr std::string_view kClientConnecting = "尝试与服务端建立连接";
inline constexpr std::string_view kClientConnectFailed = "连接服务端失败";
inline constexpr std::string_view kClientConnected = "连接服务端成功";
inline constexpr std::string_view kClientTokenError = "密钥错误";
inline constexpr std::string_view kClientConnectLimit = "连接数达到上限";
inline constexpr std::string_view kClientUsageLimit = "使用量达到上限，网速降低";
inline constexpr std::string_view kClientExpired = "使用时间已到期，网速降低";

// Mapping status texts.
inline constexpr std::string_view kMappingTrying = "尝试建立映射关系";
inline constexpr std::string_view kMappingOff = "开关未开启";
inline constexpr std::string_view kMappingStopped = "已停止";
inline constexpr std::string_view kMappingOkPrefix = "映射成功";

// The local tunnel's texts.
inline constexpr std::string_view kClientNotStarted = "未启动";
inline constexpr std::string_view kMappingNotOn = "未开启";
inline constexpr std::string_view kHttpWeb = "http web";
inline constexpr std::string_view kHttpsWeb = "https web";
inline constexpr std::uint16_t kLocalTunnelPort = 9960;

// The tick acts once the counter has reached this.
inline constexpr int kTickActAt = 30;

// The relay connection as the operations see it.
class ClientLink {
  public:
    virtual ~ClientLink() = default;
    // Hands one whole frame to the current connection; false when none was ever made.
    virtual bool Send(std::vector<std::uint8_t> frame) = 0;
};

class ClientStore {
  public:
    virtual ~ClientStore() = default;
    virtual Status Save(const core::TunnelClient& record) = 0;
    // The local tunnel's client keeps its record here.
    virtual Status SaveLocal(const core::LocalTunnelClient&) { return Fail("no local record here"); }
};

// The live settings' tunnel-client section.
ClientStore& SettingsClientStore();
// The live settings' local-tunnel-client section.
ClientStore& SettingsLocalClientStore();

// The local tunnel's client is a second client of the same kind: its own record
// ("localTunnelClient") with two fixed mappings made again at every start, its own server
// address (port 9960) instead of the selected relay, the seven-key handshake, 11-byte
// mapping requests, and no change of its settings while it runs.
enum class ClientKind { Tunnel, Local };

// The local record's own fields.
struct LocalFacts {
    std::string controlToken;
    std::string bindUsername;
    std::string officialAddr;
    std::uint16_t officialPort = 0;
};

// The relay chosen through the data centre, as an attempt reads it.
struct RelayChoice {
    bool selected = false;
    std::string name;
    std::string ip;
    std::int64_t tunnelPort = 0;
    std::string token;
};

// What an attempt dials, and with which opening token.
struct DialTarget {
    std::string ip;
    std::uint16_t port = 0;
    std::string token;
};

// The policy and state as the listing shows them.
struct ClientView {
    Policy policy;
    bool connected = false;
    std::string statusText;
};

class ClientCore {
  public:
    ClientCore(ClientStore& store, ClientLink& link, std::atomic<int>& retry,
               ClientKind kind = ClientKind::Tunnel);

    // The service start: switched-on mappings "trying", others "off", status disconnected.
    void Load(core::TunnelClient record);
    // The local client's start: the fixed mappings for these web ports (made again, each
    // with a new id, keeping only their switch), other entries "trying".
    void LoadLocal(core::LocalTunnelClient record, std::uint16_t webPort, std::uint16_t httpsWebPort);
    bool local() const { return kind_ == ClientKind::Local; }
    // The next free mapping id after currID (65535 wraps to 0).
    std::uint16_t GetTunnelMappingID();

    // Operations behind the web handlers.
    OpAnswer AddTunnelMapping(const std::string& name, std::uint16_t mappingPort,
                              const std::string& targetIp, std::uint16_t targetPort,
                              std::uint8_t protocol);
    OpAnswer UpdateTunnelMapping(const std::string& name, std::uint16_t mappingPort,
                                 const std::string& targetIp, std::uint16_t targetPort,
                                 std::uint8_t protocol);
    OpAnswer StopTunnelMappingService(const std::string& name);
    // Every switched-on mapping, one by one; the answer names the ones that failed.
    OpAnswer StopAllTunnelMappings();
    OpAnswer DeleteTunnelMappingService(const std::string& name);
    OpAnswer UpdateClient(const std::string& token);
    // The local client's: refused while it runs. A non-empty server address or control
    // token replaces the stored one.
    OpAnswer UpdateLocalClient(const std::string& token, const std::string& bindUsername,
                               const std::string& officialAddr = {},
                               const std::string& controlToken = {});
    // Switches off; the caller closes the connection afterwards.
    OpAnswer StopClient();

    // One tick: true when it acts (the counter was at kTickActAt or more).
    bool Tick();
    // An acting tick's step: whether to attempt a connection (the local client, switched
    // off, shows "未启动").
    bool WantsConnect();

    // A connection attempt: the dial target, or nothing with the status text set.
    std::optional<DialTarget> BeginAttempt(const RelayChoice& relay, std::string resolvedIp);
    // The local client's attempt: its server at port 9960.
    std::optional<DialTarget> BeginLocalAttempt(std::string resolvedIp);
    // The handshake object of the local client (a missing control token is made first).
    std::string LocalOpening(const std::string& osType, const std::string& platform,
                             const std::string& kernelArch, const std::string& version);
    void AttemptFailed();

    // Frames from the relay. OnServerStatus answers whether to close the connection.
    void OnPolicy(const Policy& p);
    bool OnServerStatus(std::uint16_t status);
    void OnMappingStatus(const MappingStatus& m);
    void OnConnectionEnd();

    void TryStartAllMapping();
    // A switched-on mapping targets exactly this (address, port, UDP).
    bool WantsTarget(std::uint32_t ip, std::uint16_t port, bool udp) const;

    core::TunnelClient Record() const;
    core::LocalTunnelClient LocalRecord() const;
    // The listing shows the status text as the record's "status".
    void CopyStatusToRecord();
    ClientView View() const;
    bool Connected() const;
    std::uint32_t UploadSpeed() const { return uploadSpeed_; }
    std::uint32_t DownloadSpeed() const { return downloadSpeed_; }
    void AddUsed(std::uint64_t n) { usedSize_ += n; }

  private:
    // Saves `record_` or puts `before` back; the caller holds the list lock.
    std::optional<OpAnswer> SaveOrRestore(core::TunnelClient before);
    std::optional<OpAnswer> SaveOrRestore(core::TunnelClient before, LocalFacts beforeFacts);
    core::LocalTunnelClient LocalRecordLocked() const;
    void SendRequest(const core::TunnelMappingPort& m);
    void SetAllSwitchedOnLocked(std::string_view text);
    std::string StatusText() const;
    void SetStatus(std::string_view text, std::optional<bool> connected = std::nullopt);

    ClientStore& store_;
    ClientLink& link_;
    std::atomic<int>& retry_;
    const ClientKind kind_;

    mutable std::mutex mappingListLock_;  // guards record_, facts_
    core::TunnelClient record_;
    LocalFacts facts_;

    mutable std::mutex clientStateMutex_;  // guards policy_, statusText_
    Policy policy_;
    std::string statusText_{kClientDisconnected};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> usedSize_{0};
    std::atomic<std::uint32_t> uploadSpeed_{0};
    std::atomic<std::uint32_t> downloadSpeed_{0};
};

}  // namespace qvhub::tunnel
