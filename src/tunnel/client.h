#pragma once

// The tunnel client's connections: one relay connection at a time (a reader, a writer
// through a FrameQueue) and, per visitor key, the target connection with one task per
// direction. Everything here runs on one io_context thread, except the tick, which runs on
// a thread of its own over a Clock& and posts the connection attempt to the io_context, and
// the relay connection's own reads and writes, which run on the link thread (TunnelLink)
// once the opening is out.
//
// A target is dialled asynchronously (the reader never waits for it); its frames wait in a
// small bounded queue meanwhile. A target that cannot be reached, or whose queue overflows
// while it is being dialled, is reported to the relay with a close frame (kind 14), and so
// is a target that ends; its remaining frames are dropped until the relay's close.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "tunnel/client_core.h"
#include "tunnel/throttle.h"
#include "tunnel/tunnel_timings.h"

namespace qvhub::tunnel {

struct ClientLinkState;

class TunnelClientService final : private ClientLink {
  public:
    using RelaySource = std::function<RelayChoice()>;
    // Turns the relay's address text into the address to dial (the text itself on failure).
    using Resolver = std::function<std::string(const std::string&)>;

    TunnelClientService(boost::asio::io_context& io, platform::Clock& clock, TunnelTimings timings,
                        ClientStore& store, std::atomic<int>& retry, RelaySource relay,
                        Resolver resolve, ClientKind kind = ClientKind::Tunnel);
    ~TunnelClientService() override;
    TunnelClientService(const TunnelClientService&) = delete;
    TunnelClientService& operator=(const TunnelClientService&) = delete;

    // The service start: the record, then the tick on its own thread after one tick.
    void InitClient(core::TunnelClient record);
    // The local client's start: its record with the fixed mappings for these web ports.
    void InitLocalClient(core::LocalTunnelClient record, std::uint16_t webPort,
                         std::uint16_t httpsWebPort);
    // The local client's server address of the last attempt (empty before the first).
    std::string ConnectServerIP() const;
    // Called before each of the local client's attempts (the data centre's server list).
    void SetBeforeAttempt(std::function<void()> f) { beforeAttempt_ = std::move(f); }
    // One tick (the tick thread's pass).
    void TickOnce();
    // Ticks passed since the start.
    std::uint64_t Ticks() const { return ticks_; }

    ClientCore& core() { return core_; }
    Throttle& throttle() { return throttle_; }
    // Switches off and ends the relay connection.
    OpAnswer StopClient();
    // Ends the current relay connection, if any (no effect on the switch).
    void CloseLink();

    // Tasks on the relay thread that refer to this object; the destructor waits for them.
    std::atomic<int>& LiveTasks() { return liveTasks_; }

  private:
    bool Send(std::vector<std::uint8_t> frame) override;
    void StartClientService();
    void RunTick();

    boost::asio::io_context& io_;
    platform::Clock& clock_;
    const TunnelTimings timings_;
    RelaySource relay_;
    Resolver resolve_;
    ClientCore core_;
    Throttle throttle_;
    std::atomic<bool> attempting_{false};
    std::atomic<std::uint64_t> ticks_{0};
    mutable std::mutex clientLinkMutex_;  // guards link_
    std::shared_ptr<ClientLinkState> link_;  // the latest relay connection
    std::atomic<int> liveTasks_{0};
    std::function<void()> beforeAttempt_;  // set before the tick starts
    mutable std::mutex connectServerIpMutex_;  // guards connectServerIP_
    std::string connectServerIP_;
    std::jthread tick_;
};

// The process's client on the live settings, the relay selection and the relay thread.
TunnelClientService& Client();
// The address the local client dials: the name's address, else the fallback.
std::string LocalServerAddress(const std::string& host,
                               const std::function<Result<std::string>(std::string_view)>& lookUp,
                               const std::string& fallback);

// The process's local-tunnel client: "officialAddr" (or the "managementHostFallback"
// endpoint when it does not resolve) at port 9960, on the relay thread.
TunnelClientService& LocalClient();

}  // namespace qvhub::tunnel
