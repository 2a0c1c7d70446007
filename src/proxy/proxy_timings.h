#pragma once

// Timing table of the SOCKS5 server and the HTTP proxy ("proxyTimings" in
// conf/service.json, milliseconds).

#include <chrono>
#include <vector>

#include "core/service_config.h"
#include "core/timings.h"

namespace qvhub::proxy {

struct ProxyTimings {
    std::chrono::milliseconds handshake{10'000};    // each negotiation read and reply; the HTTP head
    std::chrono::milliseconds idle{600'000};        // a relay with no traffic either way
    std::chrono::milliseconds write{30'000};        // one relayed write; the SOCKS5 CONNECT dial
    std::chrono::milliseconds udpExchange{60'000};  // a UDP destination's replies after its last use
    std::chrono::milliseconds httpDial{2'000};      // the HTTP proxy's dial
    std::vector<core::TimingField> Fields();
};

ProxyTimings LoadProxyTimings(const core::ServiceConfig& config);

}  // namespace qvhub::proxy
