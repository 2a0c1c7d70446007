#pragma once

// The SOCKS5 server's settings operations: start at service start, update (restart with
// new settings, switch on), stop (switch off). One lock serialises them.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/settings_store.h"
#include "platform/clock.h"
#include "proxy/forwarder.h"
#include "proxy/io_pool.h"
#include "proxy/proxy_timings.h"
#include "proxy/socks5_server.h"

namespace qvhub::proxy {

// Shown instead of a stored password; an update that sends it keeps the stored one.
inline constexpr std::string_view kHiddenPassword = "***";

class Socks5Service {
  public:
    Socks5Service(core::SettingsStore& store, platform::Clock& clock, ProxyTimings timings);
    void MainStart();
    // port 0: keep the stored one.
    OpAnswer Update(const std::string& ip, const std::string& user, const std::string& password,
                    std::int64_t port);
    OpAnswer Stop();
    // The record as the views show it (password hidden).
    core::Socks5Data View() const;
    std::uint16_t ListeningPort() const;

  private:
    bool StartLocked(const core::Socks5Data& d);
    void StopLocked();

    core::SettingsStore& store_;
    platform::Clock& clock_;
    const ProxyTimings timings_;
    IoPool pool_{2};
    mutable std::mutex socks5Mutex_;  // the operations and current_
    std::shared_ptr<Socks5Server> current_;
};

Socks5Service& Socks5();

}  // namespace qvhub::proxy
