#include "core/timings.h"

#include <fmt/format.h>

namespace qvhub::core {

std::vector<std::string> ApplyTimingOverrides(const ServiceConfig& config, std::string_view key,
                                              std::span<const TimingField> fields) {
    std::vector<std::string> skipped;
    const auto& table = config.Extra(key);
    if (table.is_null()) return skipped;
    if (!table.is_object()) {
        skipped.push_back(fmt::format("{}: not an object", key));
        return skipped;
    }
    for (const auto& [name, value] : table.items()) {
        TimingField const* field = nullptr;
        for (const auto& f : fields)
            if (f.name == name) field = &f;
        if (!field) {
            skipped.push_back(fmt::format("{}.{}: unknown", key, name));
        } else if (!value.is_number_integer() || value.get<long long>() < 0) {
            skipped.push_back(fmt::format("{}.{}: not a whole number of milliseconds", key, name));
        } else {
            *field->value = std::chrono::milliseconds(value.get<long long>());
        }
    }
    return skipped;
}

}  // namespace qvhub::core
