#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvhub::platform {

Result<OpenedFile> OpenRegularFile(const std::string& path, bool noFollow) {
    struct stat before {};
    const int statted = noFollow ? ::lstat(path.c_str(), &before) : ::stat(path.c_str(), &before);
    if (statted != 0) return Fail("open {}: {}", path, std::strerror(errno));
    if (S_ISDIR(before.st_mode)) return Fail("open {}: {}", path, std::strerror(EISDIR));
    if (!S_ISREG(before.st_mode)) return Fail("open {}: not a regular file", path);

    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (noFollow) flags |= O_NOFOLLOW;
    OpenedFile out;
    out.fd = UniqueFd(::open(path.c_str(), flags));
    if (!out.fd.ok()) return Fail("open {}: {}", path, std::strerror(errno));
    if (::fstat(out.fd.get(), &out.st) != 0) return Fail("open {}: {}", path, std::strerror(errno));
    // Swapped for something else between the two looks.
    if (!S_ISREG(out.st.st_mode) || out.st.st_dev != before.st_dev || out.st.st_ino != before.st_ino)
        return Fail("open {}: not a regular file", path);
    const int fl = ::fcntl(out.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return Fail("open {}: {}", path, std::strerror(errno));
    return out;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace qvhub::platform
