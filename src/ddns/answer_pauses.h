#pragma once

// How long a connection rests after the answer to a change of the DNS settings, before it
// reads its next request ("ddnsTimings" in conf/service.json, milliseconds).

#include <chrono>
#include <vector>

#include "core/timings.h"

namespace qvhub::ddns {

struct AnswerPauses {
    std::chrono::milliseconds afterChange{1'000};  // an entry added, updated, switched off
    std::chrono::milliseconds afterKey{2'000};     // a provider's key changed
    std::vector<core::TimingField> Fields();
};

// Read once from the deployment settings, at the first use.
const AnswerPauses& Pauses();

}  // namespace qvhub::ddns
