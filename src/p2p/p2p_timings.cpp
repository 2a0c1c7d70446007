#include "p2p/p2p_timings.h"

#include "core/log.h"

namespace qvhub::p2p {

std::vector<core::TimingField> P2pTimings::Fields() {
    return {{"registrationRead", &registrationRead}, {"punchConnect", &punchConnect},
            {"punchGap", &punchGap},                 {"ipv6Wait", &ipv6Wait},
            {"refusedPause", &refusedPause},         {"mappingStart", &mappingStart},
            {"linkWatch", &linkWatch},               {"portRetry", &portRetry},
            {"serverRetry", &serverRetry},           {"addressPause", &addressPause},
            {"tokenTakenPause", &tokenTakenPause},   {"targetDial", &targetDial},
            {"udpIdle", &udpIdle},                   {"mappingStop", &mappingStop},
            {"peerWriteStall", &peerWriteStall},     {"unpairedLimit", &unpairedLimit},
            {"peerOverflowGrace", &peerOverflowGrace}};
}

P2pTimings LoadP2pTimings(const core::ServiceConfig& config) {
    P2pTimings t;
    const auto fields = t.Fields();
    for (const auto& skipped : core::ApplyTimingOverrides(config, "p2pTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    return t;
}

const P2pTimings& ProcessP2pTimings() {
    static const P2pTimings timings = [] {
        auto config = core::GetServiceConfig();
        return config ? LoadP2pTimings(*config) : P2pTimings{};
    }();
    return timings;
}

}  // namespace qvhub::p2p
