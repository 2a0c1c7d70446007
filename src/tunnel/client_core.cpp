#include "tunnel/client_core.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/values.h"
#include "core/settings_store.h"
#include "relay/tunnel_retry.h"
#include "tunnel/keys.h"

namespace qvhub::tunnel {

namespace qvlog = core::qvlog;
using core::TunnelMappingPort;

namespace {

class LiveClientStore final : public ClientStore {
  public:
    Status Save(const core::TunnelClient& record) override {
        return core::Settings().Update(&core::TotalAllData::TunnelClient,
                                       [&](core::TunnelClient& r) { r = record; });
    }
};

class LiveLocalClientStore final : public ClientStore {
  public:
    Status Save(const core::TunnelClient&) override { return Fail("no tunnel-client record here"); }
    Status SaveLocal(const core::LocalTunnelClient& record) override {
        return core::Settings().Update(&core::TotalAllData::LocalTunnelClient,
                                       [&](core::LocalTunnelClient& r) { r = record; });
    }
};

const OpAnswer kSuccess{0, "success"};

TunnelMappingPort FixedMapping(std::string_view name, std::uint16_t id, std::uint16_t port) {
    TunnelMappingPort m;
    m.ID = id;
    m.Name = std::string(name);
    m.Protocol = 0;
    m.TargetIP = "127.0.0.1";
    m.TargetPort = port;
    return m;
}

}  // namespace

ClientStore& SettingsClientStore() {
    static LiveClientStore store;
    return store;
}

ClientStore& SettingsLocalClientStore() {
    static LiveLocalClientStore store;
    return store;
}

ClientCore::ClientCore(ClientStore& store, ClientLink& link, std::atomic<int>& retry, ClientKind kind)
    : store_(store), link_(link), retry_(retry), kind_(kind) {}

void ClientCore::LoadLocal(core::LocalTunnelClient record, std::uint16_t webPort,
                           std::uint16_t httpsWebPort) {
    {
        std::lock_guard lock(mappingListLock_);
        facts_ = LocalFacts{record.ControlToken, record.BindUsername, record.OfficialAddr,
                            record.OfficialPort};
        record_ = core::TunnelClient{record.Index, record.Switch, record.Token, record.Status,
                                     record.CurrID, std::move(record.TunnelMappingPort)};
    }
    const auto http = FixedMapping(kHttpWeb, GetTunnelMappingID(), webPort);
    const auto https = FixedMapping(kHttpsWeb, GetTunnelMappingID(), httpsWebPort);
    {
        std::lock_guard lock(mappingListLock_);
        auto& list = record_.TunnelMappingPort;
        if (list.IsNull()) {
            list.push_back(http);
            list.push_back(https);
        }
        for (auto& m : list) {
            m.Status = std::string(kMappingTrying);
            if (m.Name != kHttpWeb && m.Name != kHttpsWeb) continue;
            const bool on = m.Switch;
            m = m.Name == kHttpWeb ? http : https;
            m.Switch = on;
            m.Status = on ? "" : std::string(kMappingNotOn);
        }
    }
    SetStatus(kClientDisconnected, false);
}

std::uint16_t ClientCore::GetTunnelMappingID() {
    std::uint16_t id = 0;
    {
        std::lock_guard lock(mappingListLock_);
        const auto& list = record_.TunnelMappingPort;
        const auto next = NextFreeKey(record_.CurrID, [&](std::uint16_t k) {
            return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.ID == k; });
        });
        // Wrapped round without a free one: the current id again.
        id = next ? *next : record_.CurrID;
        record_.CurrID = id;
    }
    qvlog::Info("generate local tunnel id:{}", id);
    return id;
}

void ClientCore::Load(core::TunnelClient record) {
    {
        std::lock_guard lock(mappingListLock_);
        record_ = std::move(record);
        for (auto& m : record_.TunnelMappingPort)
            m.Status = std::string(m.Switch ? kMappingTrying : kMappingOff);
    }
    SetStatus(kClientDisconnected, false);
}

std::string ClientCore::StatusText() const {
    std::lock_guard lock(clientStateMutex_);
    return statusText_;
}

void ClientCore::SetStatus(std::string_view text, std::optional<bool> connected) {
    std::lock_guard lock(clientStateMutex_);
    statusText_ = std::string(text);
    if (connected) connected_ = *connected;
}

bool ClientCore::Connected() const { return connected_; }

core::LocalTunnelClient ClientCore::LocalRecordLocked() const {
    core::LocalTunnelClient r;
    r.Index = record_.Index;
    r.Switch = record_.Switch;
    r.Token = record_.Token;
    r.ControlToken = facts_.controlToken;
    r.BindUsername = facts_.bindUsername;
    r.Status = record_.Status;
    r.CurrID = record_.CurrID;
    r.OfficialAddr = facts_.officialAddr;
    r.OfficialPort = facts_.officialPort;
    r.TunnelMappingPort = record_.TunnelMappingPort;
    return r;
}

std::optional<OpAnswer> ClientCore::SaveOrRestore(core::TunnelClient before, LocalFacts beforeFacts) {
    if (auto s = store_.SaveLocal(LocalRecordLocked()); !s) {
        record_ = std::move(before);
        facts_ = std::move(beforeFacts);
        qvlog::Error("UpdateDBByOne LocalTunnelClient error:{}", s.error().message);
        return OpAnswer{1, s.error().message};
    }
    return std::nullopt;
}

std::optional<OpAnswer> ClientCore::SaveOrRestore(core::TunnelClient before) {
    if (local()) return SaveOrRestore(std::move(before), facts_);
    if (auto s = store_.Save(record_); !s) {
        record_ = std::move(before);
        qvlog::Error("UpdateDBByOne TunnelClient error:{}", s.error().message);
        return OpAnswer{1, s.error().message};
    }
    return std::nullopt;
}

void ClientCore::SendRequest(const TunnelMappingPort& m) {
    qvlog::Debug("[{}]name={}, id={}, listenPort={}, connectIP={}, connectPort={}", m.Protocol,
                 m.Name, m.ID, m.MappingPort, m.TargetIP, m.TargetPort);
    std::vector<std::uint8_t> f;
    AppendMappingRequest(f,
                         MappingRequest{m.Protocol == 1, m.ID, m.MappingPort,
                                        StringIpToInt(m.TargetIP), m.TargetPort, m.Protocol},
                         !local());
    if (!link_.Send(std::move(f))) qvlog::Error("gClientHandler ServerConn is nil");
}

OpAnswer ClientCore::AddTunnelMapping(const std::string& name, std::uint16_t mappingPort,
                                      const std::string& targetIp, std::uint16_t targetPort,
                                      std::uint8_t protocol) {
    const auto status = StatusText();
    const bool connected = connected_;
    std::lock_guard lock(mappingListLock_);
    auto& list = record_.TunnelMappingPort;
    if (std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.Name == name; }))
        return {1, "已存在:" + name};
    const auto limit = View().policy.mappingNum;
    if (limit != 0 && list.size() >= limit) return {1, "映射条目数达到上限"};
    auto before = record_;
    const auto id = NextFreeKey(record_.CurrID, [&](std::uint16_t k) {
        return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.ID == k; });
    });
    if (!id) return {1, fmt::format("id:{} is error", record_.CurrID)};
    record_.CurrID = *id;
    TunnelMappingPort m;
    m.ID = *id;
    m.Name = name;
    m.Protocol = protocol;
    m.TargetIP = targetIp;
    m.TargetPort = targetPort;
    m.MappingPort = mappingPort;
    m.Switch = true;
    m.Status = connected ? std::string(kMappingTrying) : status;
    list.push_back(m);
    if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    if (connected) SendRequest(m);
    return kSuccess;
}

OpAnswer ClientCore::UpdateTunnelMapping(const std::string& name, std::uint16_t mappingPort,
                                         const std::string& targetIp, std::uint16_t targetPort,
                                         std::uint8_t protocol) {
    const auto status = StatusText();
    const bool connected = connected_;
    std::lock_guard lock(mappingListLock_);
    auto& list = record_.TunnelMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.Name == name; });
    if (it == list.end()) return {1, "未找到:" + name};
    if (it->Switch) return {1, "请停止后更新"};
    auto before = record_;
    it->Status = connected ? std::string(kMappingTrying) : status;
    it->Switch = true;
    it->MappingPort = mappingPort;
    it->TargetIP = targetIp;
    it->TargetPort = targetPort;
    it->Protocol = protocol;
    const auto m = *it;
    if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    if (connected) SendRequest(m);
    return kSuccess;
}

OpAnswer ClientCore::StopTunnelMappingService(const std::string& name) {
    std::lock_guard lock(mappingListLock_);
    auto& list = record_.TunnelMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.Name == name; });
    if (it == list.end()) return {1, "未找到:" + name};
    auto before = record_;
    it->Switch = false;
    const auto id = it->ID, port = it->RealPort;
    it->Status = std::string(kMappingStopped);
    if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    // After the save, so a failed stop leaves the public port as the list says it is.
    if (connected_) {
        std::vector<std::uint8_t> f;
        AppendMappingStatus(f, kMappingClose, id, port);
        link_.Send(std::move(f));
    }
    return kSuccess;
}

OpAnswer ClientCore::StopAllTunnelMappings() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mappingListLock_);
        for (const auto& m : record_.TunnelMappingPort)
            if (m.Switch) names.push_back(m.Name);
    }
    std::vector<std::string> failures;
    for (const auto& name : names) {
        const auto a = StopTunnelMappingService(name);
        // A mapping deleted meanwhile has nothing left to stop.
        if (a.code != 0 && a.message != "未找到:" + name)
            failures.push_back(fmt::format("{}: {}", name, a.message));
    }
    if (failures.empty()) return kSuccess;
    return {1, fmt::format("{}", fmt::join(failures, "; "))};
}

OpAnswer ClientCore::DeleteTunnelMappingService(const std::string& name) {
    std::lock_guard lock(mappingListLock_);
    auto& list = record_.TunnelMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.Name == name; });
    if (it == list.end()) return {1, "未找到:" + name};
    auto before = record_;
    list.erase(it);
    if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    return kSuccess;
}

OpAnswer ClientCore::UpdateClient(const std::string& token) {
    {
        std::lock_guard lock(mappingListLock_);
        auto before = record_;
        record_.Switch = true;
        record_.Token = token;
        if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    }
    retry_ = relay::kTunnelRetryNow;
    return kSuccess;
}

OpAnswer ClientCore::UpdateLocalClient(const std::string& token, const std::string& bindUsername,
                                       const std::string& officialAddr,
                                       const std::string& controlToken) {
    {
        std::lock_guard lock(mappingListLock_);
        if (record_.Switch) return {1, "please stop service"};
        auto before = record_;
        auto beforeFacts = facts_;
        record_.Switch = true;
        record_.Token = token;
        facts_.bindUsername = bindUsername;
        if (!officialAddr.empty()) facts_.officialAddr = officialAddr;
        if (!controlToken.empty()) facts_.controlToken = controlToken;
        if (auto failed = SaveOrRestore(std::move(before), std::move(beforeFacts))) return *failed;
    }
    retry_ = relay::kTunnelRetryNow;
    return kSuccess;
}

OpAnswer ClientCore::StopClient() {
    {
        std::lock_guard lock(mappingListLock_);
        auto before = record_;
        record_.Switch = false;
        if (auto failed = SaveOrRestore(std::move(before))) return *failed;
    }
    SetStatus(kClientDisconnected);
    retry_ = relay::kTunnelRetryNow;
    return kSuccess;
}

bool ClientCore::Tick() {
    const int count = retry_.load();
    if (count < kTickActAt) {
        // Add, not store: a selection meanwhile (99999) must survive the tick.
        retry_.fetch_add(1);
        return false;
    }
    retry_ = 0;
    return true;
}

bool ClientCore::WantsConnect() {
    bool on = false;
    {
        std::lock_guard lock(mappingListLock_);
        on = record_.Switch;
    }
    if (!on && local()) SetStatus(kClientNotStarted);
    return on && !connected_;
}

std::optional<DialTarget> ClientCore::BeginLocalAttempt(std::string resolvedIp) {
    if (connected_) return std::nullopt;
    qvlog::Info("---------------try connect ip:{}, port:{}", resolvedIp, kLocalTunnelPort);
    SetStatus(kClientConnecting, false);
    std::lock_guard lock(mappingListLock_);
    return DialTarget{std::move(resolvedIp), kLocalTunnelPort, record_.Token};
}

std::string ClientCore::LocalOpening(const std::string& osType, const std::string& platform,
                                     const std::string& kernelArch, const std::string& version) {
    std::lock_guard lock(mappingListLock_);
    if (facts_.controlToken.empty()) {
        // The load settles the token; should it still be missing, the one sent is stored.
        facts_.controlToken = core::GetRandomString(20);
        if (auto s = store_.SaveLocal(LocalRecordLocked()); !s)
            qvlog::Error("UpdateDBByOne LocalTunnelClient error:{}", s.error().message);
    }
    // Keys in this order, every value a text.
    nlohmann::ordered_json o{{"bindUsername", facts_.bindUsername},
                             {"controlToken", facts_.controlToken},
                             {"kernelArch", kernelArch},
                             {"osType", osType},
                             {"platform", platform},
                             {"token", record_.Token},
                             {"version", version}};
    return o.dump();
}

std::optional<DialTarget> ClientCore::BeginAttempt(const RelayChoice& relay, std::string resolvedIp) {
    if (connected_) return std::nullopt;
    if (!relay.selected) {
        SetStatus(kClientNoRelay);
        return std::nullopt;
    }
    if (relay.tunnelPort <= 0 || relay.tunnelPort > 65535) {
        SetStatus(kClientRelayUnsupported);
        return std::nullopt;
    }
    qvlog::Info("---------------try connect ip:{}, port:{}", resolvedIp, relay.tunnelPort);
    SetStatus(kClientConnecting, false);
    std::lock_guard lock(mappingListLock_);
    return DialTarget{std::move(resolvedIp), static_cast<std::uint16_t>(relay.tunnelPort),
                      record_.Token};
}

void ClientCore::AttemptFailed() { SetStatus(kClientConnectFailed, false); }

void ClientCore::OnPolicy(const Policy& p) {
    {
        std::lock_guard lock(clientStateMutex_);
        policy_ = p;
        statusText_ = std::string(kClientConnected);
        connected_ = true;
    }
    usedSize_ = p.usedSize;
    uploadSpeed_ = p.uploadSpeed;
    downloadSpeed_ = p.downloadSpeed;
    retry_ = relay::kTunnelRetryNow;
    qvlog::Debug("connect success. method={}, UsedSize={}, TotalSize={}", int{kPolicy}, p.usedSize,
                 p.totalSize);
}

bool ClientCore::OnServerStatus(std::uint16_t status) {
    qvlog::Debug("[{}], status={}", int{kServerStatus}, status);
    switch (status) {
        case kStatusAccepted:
            SetStatus(kClientConnected, true);
            retry_ = relay::kTunnelRetryNow;
            return false;
        case kStatusTokenError:
            SetStatus(kClientTokenError, false);
            return true;
        case kStatusConnectLimit:
            SetStatus(kClientConnectLimit, false);
            return false;
        case kStatusUsageLimit:
            SetStatus(kClientUsageLimit);
            return false;
        case kStatusExpired:
            SetStatus(kClientExpired);
            return false;
        default:
            qvlog::Error("not found SERVERSTATUS");
            SetStatus(fmt::format("其他error: {}", status), false);
            return false;
    }
}

void ClientCore::OnMappingStatus(const MappingStatus& m) {
    qvlog::Debug("[{}], status={}, id={}, lport={}", int{kMappingStatus}, m.status, m.id, m.port);
    std::string text;
    switch (m.status) {
        case kMappingListening: text = fmt::format("映射成功(端口号为:{})", m.port); break;
        case kMappingListenFailed: text = "映射失败，服务端端口监听错误"; break;
        case kMappingNoFreePort: text = "服务端有效端口不足"; break;
        case kMappingOutOfScope: text = "端口不在服务端设置的范围内"; break;
        default: qvlog::Error("not found MAPPINGSTATUS"); return;
    }
    std::lock_guard lock(mappingListLock_);
    for (auto& mapping : record_.TunnelMappingPort) {
        if (mapping.ID != m.id) continue;
        mapping.RealPort = m.port;
        mapping.Status = text;
        break;
    }
}

void ClientCore::OnConnectionEnd() {
    {
        std::lock_guard lock(clientStateMutex_);
        connected_ = false;
        if (statusText_ == kClientConnected) statusText_ = std::string(kClientDisconnected);
    }
    const auto text = StatusText();
    std::lock_guard lock(mappingListLock_);
    SetAllSwitchedOnLocked(text);
}

void ClientCore::SetAllSwitchedOnLocked(std::string_view text) {
    for (auto& m : record_.TunnelMappingPort)
        if (m.Switch) m.Status = std::string(text);
}

void ClientCore::TryStartAllMapping() {
    if (!connected_) return;
    const auto status = StatusText();
    std::lock_guard lock(mappingListLock_);
    for (auto& m : record_.TunnelMappingPort) {
        if (!m.Switch) {
            m.Status = std::string(kMappingOff);
        } else if (!connected_) {
            m.Status = status;
        } else if (!m.Status.starts_with(kMappingOkPrefix)) {
            m.Status = std::string(kMappingTrying);
            SendRequest(m);
        }
    }
}

bool ClientCore::WantsTarget(std::uint32_t ip, std::uint16_t port, bool udp) const {
    std::lock_guard lock(mappingListLock_);
    return std::any_of(record_.TunnelMappingPort.begin(), record_.TunnelMappingPort.end(),
                       [&](const TunnelMappingPort& m) {
                           return m.Switch && StringIpToInt(m.TargetIP) == ip &&
                                  m.TargetPort == port && (m.Protocol == 1) == udp;
                       });
}

core::TunnelClient ClientCore::Record() const {
    std::lock_guard lock(mappingListLock_);
    return record_;
}

void ClientCore::CopyStatusToRecord() {
    const auto text = StatusText();
    std::lock_guard lock(mappingListLock_);
    record_.Status = text;
}

core::LocalTunnelClient ClientCore::LocalRecord() const {
    std::lock_guard lock(mappingListLock_);
    return LocalRecordLocked();
}

ClientView ClientCore::View() const {
    std::lock_guard lock(clientStateMutex_);
    ClientView v{policy_, connected_, statusText_};
    v.policy.usedSize = usedSize_;
    return v;
}

}  // namespace qvhub::tunnel
