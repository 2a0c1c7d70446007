#pragma once

// The rendezvous server: devices register a token; the second device of a token makes
// the server tell each the other's address, and, with the transfer on, the server then
// carries the bytes between the two registration connections.
//
// Threads: one network thread (its own io_context) runs the accept loop, every
// registration read (each on its own task, within `registrationRead`), the exchanges and
// the transfers, and watches every registered connection that is not in a transfer: one that
// ends leaves the table, and one still without a partner after `unpairedLimit` is closed and
// leaves it, so the token cap counts live registrations only. It alone owns the connections. `poolMutex_` guards the token table,
// which the node view reads from web requests. Start and stop run under `serverOpsMutex_`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "p2p/p2p_timings.h"
#include "p2p/rendezvous_pools.h"

namespace qvhub::p2p {

class RendezvousServer {
  public:
    // closeTransfer is read at every exchange (the live setting).
    RendezvousServer(P2pTimings timings, std::function<bool()> closeTransfer);
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // Listens on every local address; a running server's listener is replaced. Registrations
    // of an earlier start are forgotten (and their connections closed).
    bool Start(std::uint16_t port);
    // Closes the listener when `configuredPort` is in use; true when it is free afterwards.
    bool Stop(std::uint16_t configuredPort);
    // The token table in its JSON form; null before the first start.
    nlohmann::ordered_json PoolsJson() const;
    std::uint16_t Port() const { return port_; }

  private:
    using Socket = boost::asio::ip::tcp::socket;
    boost::asio::awaitable<void> Accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
    boost::asio::awaitable<void> Register(std::uint64_t id);
    boost::asio::awaitable<void> Exchange(std::string token, std::uint64_t secondId);
    boost::asio::awaitable<void> Transfer(std::string token, std::uint64_t a, std::uint64_t b);
    boost::asio::awaitable<void> Watch(std::string token, std::uint64_t id, std::string address);
    void Forget(const std::string& token, std::uint64_t id, const std::string& address, const char* why);
    void Close(std::uint64_t id);  // network thread only
    void RunOnIo(std::function<void()> f);

    const P2pTimings timings_;
    std::function<bool()> closeTransfer_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::mutex serverOpsMutex_;  // start and stop one at a time
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;  // network thread only
    std::atomic<std::uint16_t> port_{0};
    mutable std::mutex poolMutex_;  // guards pools_
    std::optional<RendezvousPools> pools_;
    // Network thread only.
    std::map<std::uint64_t, std::shared_ptr<Socket>> conns_;
    std::set<std::uint64_t> transferring_;  // their transfer watches them
    std::uint64_t nextId_ = 1;
    std::jthread thread_;
};

// The process's server on the live settings.
RendezvousServer& Server();

}  // namespace qvhub::p2p
