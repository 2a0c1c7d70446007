#pragma once

// The HTTP(S) proxy's settings operations: start at service start, update, start and stop.
// Starts open the listener at once and are judged by its result. One lock serialises them.

#include <memory>
#include <mutex>
#include <string>

#include "core/settings_store.h"
#include "platform/clock.h"
#include "proxy/forwarder.h"
#include "proxy/http_proxy.h"
#include "proxy/io_pool.h"
#include "proxy/proxy_timings.h"

namespace qvhub::proxy {

class HttpProxyService {
  public:
    HttpProxyService(core::SettingsStore& store, platform::Clock& clock, ProxyTimings timings);
    // The start step: starts the proxy when its switch is on.
    void StartQVMap();
    // ip "" and port 0 keep the stored ones; password "***" keeps the stored one.
    OpAnswer Update(const std::string& ip, const std::string& user, const std::string& password,
                    std::int64_t port);
    OpAnswer Start();
    OpAnswer Stop();
    // The record as the views show it (password hidden).
    core::ProxyData View() const;

  private:
    // Opens the listener of `d`; sets the live status to what came of it.
    bool StartLocked(const core::ProxyData& d);
    OpAnswer SwitchOnLocked(const core::ProxyData& d);
    void StopLocked();

    core::SettingsStore& store_;
    platform::Clock& clock_;
    const ProxyTimings timings_;
    IoPool pool_{2};
    mutable std::mutex proxyMutex_;  // the operations and current_
    std::shared_ptr<HttpProxy> current_;
};

HttpProxyService& HttpProxies();

}  // namespace qvhub::proxy
