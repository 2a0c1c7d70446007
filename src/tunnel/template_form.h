#pragma once

// The template form of the web handlers and the listing's texts, apart from requests:
// numbers with units, dates as local midnight, the checks in their order. A value the
// listing shows reads back through the form as the same value.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tunnel/templates.h"

namespace qvhub::tunnel {

struct Scaled {
    std::uint64_t value = 0;
    std::string unit;  // "", "K", "M", "G", "T" or "E"
    bool operator==(const Scaled&) const = default;
};

// The largest unit that divides the value exactly with at most 1024 of it (the form's
// limit before a unit); speeds stop at "G", volumes at "E" (2^50).
Scaled ScaleSpeed(std::uint64_t bytes);
Scaled ScaleVolume(std::uint64_t bytes);

// Unix seconds as "YYYY-MM-DD" of the local day, and back as local midnight.
std::string LocalDate(std::int64_t seconds);
Result<std::int64_t> LocalMidnight(std::string_view date);

// Reads the form's fields through `field` and checks them in the form's order; the error
// is the refusal's text.
Result<TemplateValues> ParseTemplateForm(const std::function<std::string(std::string_view)>& field);

}  // namespace qvhub::tunnel
