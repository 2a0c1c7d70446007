#pragma once

#include <chrono>
#include <vector>

#include "core/service_config.h"
#include "core/timings.h"

namespace qvhub::p2p {

// Every interval of the rendezvous server and the slots; "p2pTimings" in
// conf/service.json overrides them (milliseconds).
struct P2pTimings {
    std::chrono::milliseconds registrationRead{10'000};  // a device's registration
    std::chrono::milliseconds punchConnect{3'000};       // one punch attempt's connect
    std::chrono::milliseconds punchGap{800};             // start to start of two attempts
    std::chrono::milliseconds ipv6Wait{5'000};           // the "[[" side waits to be dialled
    std::chrono::milliseconds refusedPause{10'000};      // relay forbidden after 20 attempts
    std::chrono::milliseconds mappingStart{2'000};       // link up to the mappings' start
    std::chrono::milliseconds linkWatch{1'000};
    std::chrono::milliseconds portRetry{1'000};          // local port unusable: next port
    std::chrono::milliseconds serverRetry{59'000};       // server not reached
    std::chrono::milliseconds addressPause{30'000};      // local address unusable
    std::chrono::milliseconds tokenTakenPause{61'000};   // {"address":"failed"}
    std::chrono::milliseconds targetDial{10'000};        // a mapping target's connect
    std::chrono::milliseconds udpIdle{60'000};           // a mapping's UDP sender forgotten
    std::chrono::milliseconds mappingStop{2'000};        // a stopped mapping reads "not connect"
    std::chrono::milliseconds peerWriteStall{60'000};    // one write to a carried connection
    std::chrono::milliseconds peerOverflowGrace{1'000};  // a full carried connection's queue to drain
    std::chrono::milliseconds unpairedLimit{600'000};    // a registration waiting for its partner

    std::vector<core::TimingField> Fields();
};

P2pTimings LoadP2pTimings(const core::ServiceConfig& config);
// The process's table, read once from the deployment settings.
const P2pTimings& ProcessP2pTimings();

}  // namespace qvhub::p2p
