#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qvhub::platform {
namespace {

std::string Errno() {
    return std::strerror(errno);
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, mode_t mode) {
    const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const auto tmp = dir / fmt::format(".{}.tmp-{}", file.filename().string(), RandomHex(8));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail("open {}: {}", tmp.string(), Errno());
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    // The umask may have narrowed the mode; files holding secrets must get exactly it.
    if (::fchmod(fd.get(), mode) != 0) {
        cleanup();
        return Fail("chmod {}: {}", tmp.string(), Errno());
    }
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = Errno();
            cleanup();
            return Fail("write {}: {}", tmp.string(), err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        auto err = Errno();
        cleanup();
        return Fail("flush {}: {}", tmp.string(), err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        auto err = Errno();
        cleanup();
        return Fail("rename {}: {}", file.string(), err);
    }
    // Make the rename itself durable.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    return {};
}

Result<std::string> ReadFileLimited(const std::filesystem::path& file, std::size_t maxBytes) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Fail("open {}: {}", file.string(), Errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail("stat {}: {}", file.string(), Errno());
    if (static_cast<std::size_t>(st.st_size) > maxBytes)
        return Fail("{} is larger than {} bytes", file.string(), maxBytes);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("read {}: {}", file.string(), Errno());
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > maxBytes)
            return Fail("{} is larger than {} bytes", file.string(), maxBytes);
    }
    return out;
}

}  // namespace qvhub::platform
