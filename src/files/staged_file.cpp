#include "files/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/random.h"

namespace qvhub::files {
namespace {

std::string Join(const std::string& folder, std::string_view name) {
    return folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

Result<StagedFile> StagedFile::Create(const std::string& folder, unsigned mode) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile(fd, folder, {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Fail("open {}: {}", folder, std::strerror(errno));
    // No unnamed files here: a hidden name that the destructor removes again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = ".qvhub-upload-" + platform::RandomHex(8);
        const int named = ::open(Join(folder, name).c_str(),
                                 O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        if (named >= 0) return StagedFile(named, folder, std::move(name));
        if (errno != EEXIST) return Fail("open {}: {}", folder, std::strerror(errno));
    }
    return Fail("open {}: no free staging name", folder);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(other.fd_), folder_(std::move(other.folder_)), name_(std::move(other.name_)),
      installed_(other.installed_) {
    other.fd_ = -1;
    other.name_.clear();
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty() && !installed_) ::unlink(Join(folder_, name_).c_str());
}

Status StagedFile::Write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("write: {}", std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status StagedFile::CopyFrom(StagedFile& source) {
    if (::lseek(source.fd_, 0, SEEK_SET) < 0) return Fail("seek: {}", std::strerror(errno));
    while (true) {
        const ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return Fail("copy: {}", std::strerror(errno));
        break;
    }
    // Kernels that cannot copy across these file systems: plain reads and writes.
    std::string buf(256 * 1024, '\0');
    while (true) {
        const ssize_t n = ::read(source.fd_, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("read: {}", std::strerror(errno));
        }
        if (n == 0) return {};
        if (auto s = Write({buf.data(), static_cast<std::size_t>(n)}); !s) return s;
    }
}

Status StagedFile::SetTime(std::int64_t unixSeconds) {
    const struct timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                                      {static_cast<time_t>(unixSeconds), 0}};
    if (::futimens(fd_, times) != 0) return Fail("chtimes: {}", std::strerror(errno));
    return {};
}

Result<std::string> StagedFile::LinkBeside(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string link = dir + ".qvhub-upload-" + platform::RandomHex(8);
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return link;
        if (errno != EEXIST) return Fail("link {}: {}", target, std::strerror(errno));
    }
    return Fail("link {}: no free staging name", target);
}

Status StagedFile::Replace(const std::string& target) {
    std::string from;
    if (name_.empty()) {
        auto link = LinkBeside(target);
        if (!link) return std::unexpected(link.error());
        from = *link;
    } else {
        from = Join(folder_, name_);
    }
    if (::rename(from.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (name_.empty()) ::unlink(from.c_str());
        return Fail("rename {}: {}", target, std::strerror(err));
    }
    installed_ = true;
    return {};
}

Status StagedFile::InstallNew(const std::string& target) {
    if (name_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return Fail("link {}: {}", target, std::strerror(errno));
        installed_ = true;
        return {};
    }
    const std::string from = Join(folder_, name_);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return Fail("rename {}: {}", target, std::strerror(errno));
    installed_ = true;
    return {};
}

}  // namespace qvhub::files
