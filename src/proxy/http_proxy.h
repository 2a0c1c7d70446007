#pragma once

// The HTTP(S) forward proxy: CONNECT tunnels and plain requests, optional Basic login.
// Start opens the listener, so a start is judged by its result. Close ends only the
// listener: pipes already running go on until one of their ends closes.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "proxy/io_pool.h"
#include "proxy/proxy_timings.h"

namespace qvhub::proxy {

class HttpProxy : public std::enable_shared_from_this<HttpProxy> {
  public:
    // Empty user and password: no login.
    static Result<std::shared_ptr<HttpProxy>> Start(IoPool& pool, const std::string& ip,
                                                     std::uint16_t port, std::string user,
                                                     std::string password, platform::Clock& clock,
                                                     ProxyTimings timings);
    HttpProxy(platform::Clock& clock, ProxyTimings timings, std::string user, std::string password);
    ~HttpProxy();

    void Close();
    std::uint16_t Port() const { return port_; }

    // Used by the connection tasks.
    bool WantsLogin() const { return !user_.empty() || !password_.empty(); }
    bool Login(std::string_view user, std::string_view password) const;
    platform::Clock& clock() { return clock_; }
    const ProxyTimings& timings() const { return timings_; }

  private:
    struct Listener;
    platform::Clock& clock_;
    const ProxyTimings timings_;
    const std::string user_, password_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Listener> listener_;
};

}  // namespace qvhub::proxy
