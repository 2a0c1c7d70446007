#include "files/folder_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files/staged_file.h"
#include "files/zip_writer.h"
#include "platform/regular_file.h"

namespace qvhub::files {
namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr int kMaxDepth = 1000;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string Errno(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A name as an entry: "\" is a separator to some extractors, so a name such as
// "..\..\x" could land outside their target.
std::string EntryName(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '_');
    return out;
}

bool IsSpecial(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
           !S_ISDIR(st.st_mode);
}

class Packer {
  public:
    Packer(int out, const struct stat& self, const ZipFolderOptions& options)
        : zip_(options.level), out_(out), self_(self), options_(options), read_(kReadBuffer, '\0') {
        buf_.reserve(kWriteBuffer * 2);
    }

    Status Folder(int dirFd, const std::string& diskPath, const std::string& prefix, int depth) {
        if (depth > kMaxDepth) return Fail("zip {}: folders nested too deep", diskPath);
        auto names = Names(dirFd, diskPath);
        if (!names) return std::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string path = diskPath + "/" + name;
            const std::string entry = prefix + EntryName(name);
            struct stat st {};
            // Gone or unreadable since the listing: nothing to pack.
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                Fd sub(::openat(dirFd, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd < 0) return Fail(Errno("open", path));
                if (auto s = zip_.Begin({entry + "/", st.st_mtime, st.st_mode, true, 0}, buf_); !s)
                    return s;
                if (auto s = Folder(sub.fd, path, entry + "/", depth + 1); !s) return s;
            } else if (S_ISREG(st.st_mode)) {
                auto file = platform::OpenRegularFileAt(dirFd, name, path, true);
                if (!file) {
                    // Turned into a pipe or a device since the look: nothing to pack.
                    if (IsSpecial(dirFd, name)) continue;
                    return std::unexpected(file.error());
                }
                if (auto s = File(file->fd.get(), path, entry); !s) return s;
            } else if (S_ISLNK(st.st_mode)) {
                if (!options_.followLink || !options_.followLink(path)) continue;
                // A dangling link, or one to anything but a file, has nothing to pack.
                auto file = platform::OpenRegularFile(path);
                if (!file) continue;
                if (auto s = File(file->fd.get(), path, entry); !s) return s;
            }
            // Sockets, pipes and devices have no content to pack.
            if (auto s = Flush(false); !s) return s;
        }
        return {};
    }

    Status Finish() {
        if (auto s = zip_.Finish(buf_); !s) return s;
        return Flush(true);
    }

  private:
    Result<std::vector<std::string>> Names(int dirFd, const std::string& diskPath) {
        const int dup = ::dup(dirFd);
        if (dup < 0) return Fail(Errno("read", diskPath));
        DIR* dir = ::fdopendir(dup);
        if (!dir) {
            ::close(dup);
            return Fail(Errno("read", diskPath));
        }
        std::vector<std::string> names;
        errno = 0;
        while (auto* e = ::readdir(dir)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
            errno = 0;
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0) {
            errno = err;
            return Fail(Errno("read", diskPath));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A regular file (reached directly or through an allowed link); anything else that a
    // link leads to is left out.
    Status File(int fd, const std::string& path, const std::string& entry) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Fail(Errno("stat", path));
        if (!S_ISREG(st.st_mode)) return {};
        if (st.st_dev == self_.st_dev && st.st_ino == self_.st_ino) return {};
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (auto s = zip_.Begin({entry, st.st_mtime, st.st_mode, false, size}, buf_); !s)
            return s;
        // The size seen at the start is what is packed: a file that grows meanwhile
        // cannot push its entry past the layout chosen for it.
        std::uint64_t left = size;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, read_.size()));
            const ssize_t n = ::read(fd, read_.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(Errno("read", path));
            }
            if (n == 0) break;  // shrank meanwhile
            left -= static_cast<std::uint64_t>(n);
            if (auto s = zip_.Data({read_.data(), static_cast<std::size_t>(n)}, buf_); !s)
                return s;
            if (auto s = Flush(false); !s) return s;
        }
        return zip_.End(buf_);
    }

    Status Flush(bool force) {
        if (buf_.empty() || (!force && buf_.size() < kWriteBuffer)) return {};
        std::size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t n = ::write(out_, buf_.data() + done, buf_.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail("write archive: {}", std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        buf_.clear();
        return {};
    }

    ZipWriter zip_;
    int out_;
    struct stat self_;
    const ZipFolderOptions& options_;
    std::string buf_;
    std::string read_;
};

}  // namespace

std::string ZipTopName(std::string_view folderPath) {
    if (folderPath.empty() || folderPath.back() == '/' || folderPath.back() == '\\') return {};
    const auto cut = folderPath.find_last_of("/\\");
    const std::string_view last =
        cut == std::string_view::npos ? folderPath : folderPath.substr(cut + 1);
    // A drive ("D:") or a dot element names no folder of its own.
    if (last.empty() || last == "." || last == ".." || last.back() == ':') return {};
    return std::string(last) + "/";
}

Status ZipFolder(const std::string& folderPath, const std::string& archivePath,
                 const ZipFolderOptions& options) {
    Fd root(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Fail(Errno("open", folderPath));
    // Written beside its place and renamed over it when complete: a half-written archive
    // never shows, and nothing but a file is ever replaced.
    const auto slash = archivePath.rfind('/');
    // Only the service reads an archive: it holds copies of one user's files.
    auto out = StagedFile::Create(
        slash == std::string::npos ? std::string(".") : archivePath.substr(0, slash + 1), 0600);
    if (!out) return Fail("create {}: {}", archivePath, out.error());
    struct stat self {};
    ::fstat(out->fd(), &self);
    Packer packer(out->fd(), self, options);
    std::string base = folderPath;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    auto status = packer.Folder(root.fd, base == "/" ? "" : base, ZipTopName(folderPath), 0);
    if (status) status = packer.Finish();
    if (status) status = out->Replace(archivePath);
    return status;
}

}  // namespace qvhub::files
