#pragma once

#include <string_view>

namespace qvhub::core {

inline constexpr std::string_view serviceVersion = "v4.0.3";

}  // namespace qvhub::core
