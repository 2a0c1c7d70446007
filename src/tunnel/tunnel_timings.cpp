#include "tunnel/tunnel_timings.h"

#include "core/log.h"

namespace qvhub::tunnel {

std::vector<core::TimingField> TunnelTimings::Fields() {
    return {{"openingTimeout", &openingTimeout},       {"overLimitPause", &overLimitPause},
            {"udpIdle", &udpIdle},                     {"udpSweep", &udpSweep},
            {"visitorWriteLimit", &visitorWriteLimit}, {"keepaliveIdle", &keepaliveIdle},
            {"keepaliveInterval", &keepaliveInterval}, {"acceptRetryPause", &acceptRetryPause},
            {"clientTick", &clientTick},               {"clientConnectTimeout", &clientConnectTimeout},
            {"targetDialTimeout", &targetDialTimeout}, {"takeoverLimit", &takeoverLimit},
            {"poolSweep", &poolSweep},                 {"targetBorrowLimit", &targetBorrowLimit},
            {"targetOverflowGrace", &targetOverflowGrace},
            {"visitorOverflowGrace", &visitorOverflowGrace}};
}

TunnelTimings LoadTunnelTimings(const core::ServiceConfig& config) {
    TunnelTimings t;
    const auto fields = t.Fields();
    for (const auto& skipped : core::ApplyTimingOverrides(config, "tunnelTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    return t;
}

const TunnelTimings& ProcessTunnelTimings() {
    static const TunnelTimings timings = [] {
        auto config = core::GetServiceConfig();
        return config ? LoadTunnelTimings(*config) : TunnelTimings{};
    }();
    return timings;
}

}  // namespace qvhub::tunnel
