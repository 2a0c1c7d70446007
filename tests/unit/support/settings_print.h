#pragma once

#include <ostream>

#include "core/config_file.h"

namespace qvhub::core {

// Failed comparisons of whole records show the configuration file's text.
inline void PrintTo(const TotalAllData& s, std::ostream* os) {
    *os << EncodeConfig(s);
}

}  // namespace qvhub::core
