#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace qvhub::platform {

Result<DiskSpace> GetDiskSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return Fail("statvfs {}: {}", path, std::strerror(errno));
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return DiskSpace{
        .available = st.f_bavail * unit, .total = st.f_blocks * unit, .free = st.f_bfree * unit};
}

}  // namespace qvhub::platform
