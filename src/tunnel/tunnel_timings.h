#pragma once

#include <chrono>
#include <vector>

#include "core/service_config.h"
#include "core/timings.h"

namespace qvhub::tunnel {

// Every interval of the tunnel server; "tunnelTimings" in conf/service.json overrides them
// (milliseconds), tests pass their own.
struct TunnelTimings {
    std::chrono::milliseconds openingTimeout{10'000};   // the client's opening object
    std::chrono::milliseconds overLimitPause{1'000};     // per chunk while over quota
    std::chrono::milliseconds udpIdle{120'000};          // a UDP source without datagrams
    std::chrono::milliseconds udpSweep{10'000};          // between UDP idle passes
    std::chrono::milliseconds visitorWriteLimit{60'000};  // one write to a visitor
    std::chrono::milliseconds keepaliveIdle{60'000};     // TCP keepalive of tunnel connections
    std::chrono::milliseconds keepaliveInterval{10'000};
    std::chrono::milliseconds acceptRetryPause{1'000};   // after a failing accept (no descriptors)
    std::chrono::milliseconds clientTick{1'000};            // the tunnel client's tick
    std::chrono::milliseconds clientConnectTimeout{10'000};  // its dial of the relay
    std::chrono::milliseconds targetDialTimeout{10'000};     // its dial of a mapping's target
    std::chrono::milliseconds targetBorrowLimit{20};  // a waiting target write keeps read blocks
    std::chrono::milliseconds targetOverflowGrace{1'000};  // a full target queue to drain
    std::chrono::milliseconds visitorOverflowGrace{1'000};  // a full visitor queue to drain
    std::chrono::milliseconds takeoverLimit{10'000};  // the local relay's TLS handshake, and the request
    std::chrono::milliseconds poolSweep{60'000};      // between the local relay's pool clean-ups

    std::vector<core::TimingField> Fields();
};

TunnelTimings LoadTunnelTimings(const core::ServiceConfig& config);
// The process's table, read once from the deployment settings.
const TunnelTimings& ProcessTunnelTimings();

}  // namespace qvhub::tunnel
