#pragma once

#include <chrono>
#include <vector>

#include "core/service_config.h"
#include "core/timings.h"

namespace qvhub::relay {

// Every interval of the mapping protocol; "relayTimings" in conf/service.json overrides
// them (milliseconds), tests pass their own.
struct RelayTimings {
    std::chrono::milliseconds heartbeatInterval{30'000};      // client: one heartbeat each
    std::chrono::milliseconds heartbeatTimeout{90'000};       // server: silence closes a mapping
    std::chrono::milliseconds heartbeatReplyTimeout{100'000};  // client: silence reconnects
    std::chrono::milliseconds workConnWait{10'000};  // outside connection waits for a work one
    std::chrono::milliseconds workConnMaxAge{10'000};  // a queued work connection, then dropped
    std::chrono::milliseconds firstLineLimit{15'000};  // first line of an accepted connection
    std::chrono::milliseconds sendFailPause{1'000};     // after a failed login reply
    std::chrono::milliseconds acceptRetryPause{1'000};  // between failing accepts
    std::chrono::milliseconds refusalWindow{60'000};  // server: refusals logged per window
    std::chrono::milliseconds reconnectPause{1'000};     // client: doubled before each sleep
    std::chrono::milliseconds reconnectPauseCap{60'000};  // client: no doubling from here
    std::chrono::milliseconds targetProbe{1'000};  // client: test connection to the target
    std::chrono::milliseconds loginReplyLimit{5'000};  // client: the server's login answer
    std::chrono::milliseconds entryPause{1'000};   // client: between a stop and its restart
    std::chrono::milliseconds registrySweep{10'000};  // registry: between expiry passes
    // Data-centre client.
    std::chrono::milliseconds dcRegisterRetry{60'000};   // after a failed registration
    std::chrono::milliseconds dcRegisterAgain{65'000};   // after a successful one
    std::chrono::milliseconds dcIdleCheck{90'000};       // while the heartbeat holds
    std::chrono::milliseconds dcSelectPause{1'000};      // registration to re-selection
    std::chrono::milliseconds dcHeartbeat{30'000};       // after an accepted heartbeat
    std::chrono::milliseconds dcHeartbeatRetry{90'000};  // after a failed one
    std::chrono::milliseconds dcRegisteredPoll{1'000};   // heartbeat waits for a registration
    std::chrono::milliseconds dcMappingCheck{60'000};    // idle mapping entries restarted
    // Web handlers: a freshly started server gets this long to take its port.
    std::chrono::milliseconds qvsStartWait{1'000};       // the local mapping server
    std::chrono::milliseconds brServerStartWait{2'000};  // the relay registry

    std::vector<core::TimingField> Fields();
};

// The defaults with the deployment settings' overrides; skipped entries are logged.
RelayTimings LoadRelayTimings(const core::ServiceConfig& config);
// The process's table, read once from the deployment settings.
const RelayTimings& ProcessRelayTimings();

}  // namespace qvhub::relay
