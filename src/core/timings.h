#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_config.h"

namespace qvhub::core {

// One named interval of a module's timing table (heartbeats, time-outs, sweeps). A module
// keeps its table as a struct of defaults and lists its fields here, so tests pass short
// values and an installation may override them in conf/service.json.
struct TimingField {
    std::string_view name;
    std::chrono::milliseconds* value;
};

// Applies the overrides in the deployment settings' object `key`, {"name": milliseconds}.
// Returns one text per entry that was skipped (unknown name, not a whole number >= 0).
std::vector<std::string> ApplyTimingOverrides(const ServiceConfig& config, std::string_view key,
                                              std::span<const TimingField> fields);

}  // namespace qvhub::core
