#pragma once

// The SOCKS5 server: CONNECT and UDP ASSOCIATE, optional username/password login.
// Its listener is opened by Start, so a start is judged by its result. Close ends the
// listener and every connection it accepted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "proxy/io_pool.h"
#include "proxy/proxy_timings.h"

namespace qvhub::proxy {

class Socks5Server : public std::enable_shared_from_this<Socks5Server> {
  public:
    struct Conn;

    // Empty user and password: no login.
    static Result<std::shared_ptr<Socks5Server>> Start(IoPool& pool, const std::string& ip,
                                                        std::uint16_t port, std::string user,
                                                        std::string password, platform::Clock& clock,
                                                        ProxyTimings timings);
    Socks5Server(IoPool& pool, platform::Clock& clock, ProxyTimings timings, std::string user,
                 std::string password);
    ~Socks5Server();

    void Close();
    std::uint16_t Port() const { return port_; }

    // Used by the connection tasks.
    bool Login(std::string_view user, std::string_view password) const;
    bool WantsLogin() const { return !user_.empty() || !password_.empty(); }
    platform::Clock& clock() { return clock_; }
    const ProxyTimings& timings() const { return timings_; }
    bool Enter(const std::shared_ptr<Conn>& c);
    void Leave(const std::shared_ptr<Conn>& c);

  private:
    struct Listener;
    IoPool& pool_;
    platform::Clock& clock_;
    const ProxyTimings timings_;
    const std::string user_, password_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Listener> listener_;

    mutable std::mutex requestsMutex_;  // the active connections
    bool closed_ = false;
    std::set<std::shared_ptr<Conn>> requests_;
};

}  // namespace qvhub::proxy
