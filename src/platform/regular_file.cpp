#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvhub::platform {
namespace {

// The one open for both forms: dirFd AT_FDCWD with a path, or a folder and a name in it.
Result<OpenedFile> OpenAt(int dirFd, const std::string& name, const std::string& shown,
                          bool noFollow) {
    struct stat before {};
    if (::fstatat(dirFd, name.c_str(), &before, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return Fail("open {}: {}", shown, std::strerror(errno));
    if (S_ISDIR(before.st_mode)) return Fail("open {}: {}", shown, std::strerror(EISDIR));
    if (!S_ISREG(before.st_mode)) return Fail("open {}: {}", shown, kNotRegularFile);

    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (noFollow) flags |= O_NOFOLLOW;
    OpenedFile out;
    out.fd = UniqueFd(::openat(dirFd, name.c_str(), flags));
    if (!out.fd.ok()) return Fail("open {}: {}", shown, std::strerror(errno));
    if (::fstat(out.fd.get(), &out.st) != 0)
        return Fail("open {}: {}", shown, std::strerror(errno));
    // Swapped for something else between the two looks.
    if (!S_ISREG(out.st.st_mode) || out.st.st_dev != before.st_dev || out.st.st_ino != before.st_ino)
        return Fail("open {}: {}", shown, kNotRegularFile);
    const int fl = ::fcntl(out.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return Fail("open {}: {}", shown, std::strerror(errno));
    return out;
}

}  // namespace

Result<OpenedFile> OpenRegularFile(const std::string& path, bool noFollow) {
    return OpenAt(AT_FDCWD, path, path, noFollow);
}

Result<OpenedFile> OpenRegularFileAt(int dirFd, const std::string& name, const std::string& shown,
                                     bool noFollow) {
    return OpenAt(dirFd, name, shown, noFollow);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace qvhub::platform
