#pragma once

// Total and free bytes of the volumes behind a root string, each volume counted once.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "webdav/file_system.h"

namespace qvhub::webdav {

struct SpaceInfo {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

// Never fails: volumes that cannot be asked add nothing.
SpaceInfo GetTotalDiskSpace(std::string_view root, const DriveMap& drives = {});
// The whole volume holding the directory: its total and its free bytes.
Result<SpaceInfo> GetDiskSpaceInfo(const std::string& path);

}  // namespace qvhub::webdav
