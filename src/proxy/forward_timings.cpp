#include "proxy/forward_timings.h"

#include "core/log.h"

namespace qvhub::proxy {

std::vector<core::TimingField> ForwardTimings::Fields() {
    return {{"checkInterval", &checkInterval},
            {"sweepInterval", &sweepInterval},
            {"udpIdle", &udpIdle}};
}

ForwardTimings LoadForwardTimings(const core::ServiceConfig& config) {
    ForwardTimings t;
    const auto fields = t.Fields();
    for (const auto& skipped : core::ApplyTimingOverrides(config, "reverseProxyTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    return t;
}

}  // namespace qvhub::proxy
