#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qvhub::platform {

struct DiskSpace {
    std::uint64_t available = 0;  // free to an unprivileged caller
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // free on the disk, reserved blocks included
};

// The space of the file system holding the path.
Result<DiskSpace> GetDiskSpace(const std::string& path);

}  // namespace qvhub::platform
