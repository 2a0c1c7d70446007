#pragma once

// The tunnel server: the client listener, admission by template, the public TCP and UDP
// ports of every client's mappings, and the relay of visitors' bytes through the client's
// one framed connection.
//
// Threads: one network thread (its own io_context) runs every accept, admission, reader,
// visitor relay and UDP loop, and alone touches the clients and their tables, so they need
// no lock; web requests post their work to it (StopServer waits for it). An admitted
// client's connection is read and written on the link thread (TunnelLink): the network
// thread takes its read blocks in order, and frames leave through the client's FrameQueue,
// the only thing other threads write to.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tunnel/control_pool.h"
#include "tunnel/templates.h"
#include "tunnel/tunnel_timings.h"

namespace qvhub::tunnel {

class Client;

// The local tunnel's relay is a second server of the same kind: its own record
// ("localTunnelServer"), only with a service id in conf/qvhub.xml, the seven-key
// handshake with its control pool, 11-byte mapping requests, every visitor chunk
// inspected first, ports 0 and 65535 refused, and no report to the data centre.
enum class ServerKind { Tunnel, Local };

class TunnelServer {
  public:
    TunnelServer(Templates& templates, platform::Clock& clock, TunnelTimings timings,
                 ServerKind kind = ServerKind::Tunnel);
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // The start step: the stored templates, then the listener when switched on.
    void StartServer();
    OpAnswer StartupServer(std::uint16_t port);
    OpAnswer UpdateServer(std::uint16_t port);
    OpAnswer StopServer(std::uint16_t port);

    ServerKind kind() const { return kind_; }
    bool local() const { return kind_ == ServerKind::Local; }
    // The server's settings record (the local one in the tunnel server's shape).
    core::TunnelServer Record() const;
    // The local relay's service id; empty without one (the server is then absent).
    std::string ServiceID() const;
    ControlPoolTable& pool() { return pool_; }
    Templates& templates() { return templates_; }
    boost::asio::io_context& io() { return io_; }
    platform::Clock& clock() { return clock_; }
    const TunnelTimings& timings() const { return timings_; }

    // Network thread only.
    void Drop(const std::shared_ptr<Client>& client);
    bool OwnPort(std::uint16_t port) const;

  private:
    void CloseAllOnIo();
    void SetStatus(const std::string& text);
    void StartLocalServer();
    void SweepPool();

    const ServerKind kind_;
    ControlPoolTable pool_;
    mutable std::mutex serviceIdMutex_;  // guards localServiceID_
    std::string localServiceID_;
    Templates& templates_;
    platform::Clock& clock_;
    const TunnelTimings timings_;
    boost::asio::io_context io_;
    std::mutex tunnelServerOpsMutex_;  // start, update and stop one at a time
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;  // under the ops mutex
    // Network thread only: the admitted clients by address.
    std::map<std::string, std::shared_ptr<Client>> clients_;
    friend class Client;
    std::jthread ipLookup_;  // the local relay's public address, once
    std::jthread thread_;
};

// The process's server on the live settings.
TunnelServer& Server();
// The process's local-tunnel relay.
TunnelServer& LocalServer();

// The data-centre report of this installation's server ports (the relay's
// UpdateLocalServer with its retry flag); a start or stop of the server calls it.
void SetUpdateLocalServer(std::function<void(bool retry)> report);

}  // namespace qvhub::tunnel
