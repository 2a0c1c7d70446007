#pragma once

#include <chrono>
#include <vector>

#include "core/service_config.h"
#include "core/timings.h"

namespace qvhub::proxy {

// The port forwarder's intervals; "reverseProxyTimings" in conf/service.json overrides
// them (milliseconds), tests pass their own.
struct ForwardTimings {
    std::chrono::milliseconds checkInterval{5'000};  // status checker's pause between passes
    std::chrono::milliseconds sweepInterval{60'000};  // UDP session sweeper's cadence
    std::chrono::milliseconds udpIdle{300'000};  // a UDP session without traffic ends after it

    std::vector<core::TimingField> Fields();
};

// The defaults with the deployment settings' overrides; skipped entries are logged.
ForwardTimings LoadForwardTimings(const core::ServiceConfig& config);

}  // namespace qvhub::proxy
