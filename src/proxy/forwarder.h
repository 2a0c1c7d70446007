#pragma once

// The port forwarder: entries of the ReverseProxy section, each listening on a mapping
// port of this machine and relaying TCP connections or UDP datagrams to a target host.
//
// Locks, in this order: forwarderMutex_ (the entries, held for a whole operation), then
// forwardListenersMutex_ (the running forwarders), then an entry's UDP session table.
// Forwarder, reply and sweeper tasks never take forwarderMutex_. The settings store's own
// lock comes after forwarderMutex_.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/settings_record.h"
#include "core/settings_store.h"
#include "platform/clock.h"
#include "proxy/forward_timings.h"

namespace qvhub::proxy {

class IoPool;

inline constexpr std::string_view kStatusRunning = "运行中";
inline constexpr std::string_view kStatusStopped = "已停止";
inline constexpr std::string_view kStatusPortUnused = "映射端口未使用";
inline constexpr std::string_view kStatusTargetDown = "内网端口服务未开启";

inline constexpr std::string_view kMsgPortTaken = "映射端口被占用";
inline constexpr std::string_view kMsgAutoStartFailed = "自动启动失败，映射端口被占用";
inline constexpr std::string_view kMsgStopFirst = "请停止后更新";

// UDP sessions per entry; beyond it the one idle longest goes.
inline constexpr std::size_t kUdpSessionCap = 1024;

// The status checker's rule for a switched-on entry.
std::string_view CheckedStatus(bool ownListenerOpen, bool targetAnswers);

// Only exactly "UDP" is UDP; every other text is TCP.
bool IsUdp(std::string_view protocol);

struct OpAnswer {
    int code = 0;
    std::string message;
};

class PortForwarder {
  public:
    // ioThreads 0: one per CPU this process may run on, at most 8.
    PortForwarder(core::SettingsStore& store, platform::Clock& clock, ForwardTimings timings,
                  unsigned ioThreads = 0, std::size_t udpSessionCap = kUdpSessionCap);
    ~PortForwarder();
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;

    OpAnswer AddReverseProxy(const std::string& name, std::uint16_t mappingPort,
                             const std::string& targetIP, std::uint16_t targetPort,
                             const std::string& protocol);
    // The entry is found by originalName when it is given and exists, else by name; a
    // found entry takes the new name.
    OpAnswer UpdateReverseProxy(const std::string& originalName, const std::string& name,
                                std::uint16_t mappingPort, const std::string& targetIP,
                                std::uint16_t targetPort, const std::string& protocol);
    OpAnswer StartReverseProxyService(const std::string& name);
    OpAnswer StopReverseProxyService(const std::string& name);
    OpAnswer DeleteReverseProxyService(const std::string& name);

    // A copy of the section, taken under the entries' lock.
    core::ReverseProxy Record() const;

    // Service start: every stored entry whose switch is on.
    void StartStored();
    // One pass of the status checker; the loop runs until `stop`.
    void CheckOnce();
    void AutoCheckReverseProxy(std::stop_token stop);
    // One pass of the UDP session sweeper; answers the sessions it ended.
    std::size_t SweepOnce();

    // Of a running entry: the port it listens on, and its UDP sessions.
    std::optional<std::uint16_t> ListeningPort(const std::string& name) const;
    std::size_t UdpSessionCount(const std::string& name) const;

    struct Running;

  private:
    std::optional<std::size_t> FindEntry(const core::ReverseProxy& r, const std::string& name) const;
    // Opens the entry's listener or socket and enters it in the table; the port it got.
    std::optional<std::uint16_t> Open(const core::ReverseProxyPort& e);
    // Takes the entry's forwarder out of the table and closes it with its UDP sessions.
    void Close(const std::string& name);
    bool IsOpen(const std::string& name) const;
    Status Save(core::TotalAllData& live, core::SettingsDb& db);
    void EnsureSweeper();

    core::SettingsStore& store_;
    platform::Clock& clock_;
    const ForwardTimings timings_;
    const std::size_t udpSessionCap_;
    std::unique_ptr<IoPool> io_;

    mutable std::mutex forwarderMutex_;  // forwarderLock: the entries of the live section
    mutable std::mutex forwardListenersMutex_;  // forwardListenersLock: running_
    std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;

    std::once_flag sweeperOnce_;
    std::jthread sweeper_;  // last member: stopped and joined before the rest goes
};

// The process-wide forwarder on the live settings and the system clock.
PortForwarder& Forwarder();

// Start step: the switched-on entries, then the status checker until `stop`.
void InitReverseProxy(std::stop_token stop);

}  // namespace qvhub::proxy
