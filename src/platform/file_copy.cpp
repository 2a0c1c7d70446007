#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace qvhub::platform {
namespace {

std::string Errno(int err = errno) {
    return std::strerror(err);
}

}  // namespace

Status CopyFileAtomic(const std::string& source, const std::string& target) {
    auto opened = OpenRegularFile(source);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd in = std::move(opened->fd);
    const struct stat st = opened->st;

    const std::filesystem::path to(target);
    const auto dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    const auto tmp = dir / fmt::format(".{}.tmp-{}", to.filename().string(), RandomHex(8));
    const mode_t mode = st.st_mode & 0777;
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return Fail("open {}: {}", target, Errno());
    auto fail = [&](std::string message) {
        ::unlink(tmp.c_str());
        return Fail(std::move(message));
    };
    std::vector<char> buf(1 << 17);
    for (;;) {
        auto n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("read {}: {}", source, Errno()));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            auto w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(fmt::format("write {}: {}", target, Errno()));
            done += w;
        }
    }
    if (::fchmod(out.get(), mode) != 0) return fail(fmt::format("chmod {}: {}", target, Errno()));
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return fail(fmt::format("write {}: {}", target, Errno()));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(fmt::format("rename {}: {}", target, Errno()));
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    return {};
}

}  // namespace qvhub::platform
