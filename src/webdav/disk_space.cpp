#include "webdav/disk_space.h"

#include <sys/stat.h>

#include <set>
#include <vector>

#include "platform/disk.h"

namespace qvhub::webdav {

Result<SpaceInfo> GetDiskSpaceInfo(const std::string& path) {
    auto space = platform::GetDiskSpace(path);
    if (!space) return std::unexpected(space.error());
    return SpaceInfo{space->total, space->free};
}

SpaceInfo GetTotalDiskSpace(std::string_view root, const DriveMap& drives) {
    RootSet rootSet = ParseRoot(root);
    std::vector<std::string> pieces;
    if (rootSet.multi)
        for (const auto& e : rootSet.entries) pieces.push_back(e.text);
    else
        pieces.push_back(rootSet.single);

    SpaceInfo sum;
    std::set<dev_t> counted;  // a volume is its device number
    for (const auto& piece : pieces) {
        auto path = OsPathOf(piece, drives);
        if (!path || path->empty() || path->front() != '/') continue;  // no volume
        struct stat st{};
        if (::stat(path->c_str(), &st) != 0 || counted.contains(st.st_dev)) continue;
        auto space = GetDiskSpaceInfo(*path);
        if (!space) continue;  // asked again by a later piece on the same volume
        counted.insert(st.st_dev);
        sum.total += space->total;
        sum.free += space->free;
    }
    return sum;
}

}  // namespace qvhub::webdav
