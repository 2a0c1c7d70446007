#include "relay/relay_timings.h"

#include "core/log.h"

namespace qvhub::relay {

std::vector<core::TimingField> RelayTimings::Fields() {
    return {{"heartbeatInterval", &heartbeatInterval},
            {"heartbeatTimeout", &heartbeatTimeout},
            {"heartbeatReplyTimeout", &heartbeatReplyTimeout},
            {"workConnWait", &workConnWait}, {"workConnMaxAge", &workConnMaxAge},
            {"firstLineLimit", &firstLineLimit},
            {"sendFailPause", &sendFailPause},
            {"acceptRetryPause", &acceptRetryPause},
            {"refusalWindow", &refusalWindow},
            {"reconnectPause", &reconnectPause},
            {"reconnectPauseCap", &reconnectPauseCap},
            {"targetProbe", &targetProbe},
            {"loginReplyLimit", &loginReplyLimit},
            {"entryPause", &entryPause},
            {"registrySweep", &registrySweep},
            {"dcRegisterRetry", &dcRegisterRetry},
            {"dcRegisterAgain", &dcRegisterAgain},
            {"dcIdleCheck", &dcIdleCheck},
            {"dcSelectPause", &dcSelectPause},
            {"dcHeartbeat", &dcHeartbeat},
            {"dcHeartbeatRetry", &dcHeartbeatRetry},
            {"dcRegisteredPoll", &dcRegisteredPoll},
            {"dcMappingCheck", &dcMappingCheck},
            {"qvsStartWait", &qvsStartWait},
            {"brServerStartWait", &brServerStartWait}};
}

RelayTimings LoadRelayTimings(const core::ServiceConfig& config) {
    RelayTimings t;
    const auto fields = t.Fields();
    for (const auto& skipped : core::ApplyTimingOverrides(config, "relayTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    return t;
}

const RelayTimings& ProcessRelayTimings() {
    static const RelayTimings timings = [] {
        auto config = core::GetServiceConfig();
        return config ? LoadRelayTimings(*config) : RelayTimings{};
    }();
    return timings;
}

}  // namespace qvhub::relay
