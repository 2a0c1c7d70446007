#include "files/folder_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "files/deflate_pool.h"
#include "files/staged_file.h"
#include "files/zip_writer.h"
#include "platform/regular_file.h"

namespace qvhub::files {
namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kMaxPending = 4096;  // folders and files waiting to be written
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
        : zip_(options.level), pool_(options.workers, options.level), out_(out), self_(self),
          options_(options) {
        buf_.reserve(kWriteBuffer * 2);
        window_ = 2 * pool_.Workers();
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
                if (auto s = Add({{entry + "/", st.st_mtime, st.st_mode, true, 0}, nullptr}); !s)
                    return s;
                if (auto s = Folder(sub.fd, path, entry + "/", depth + 1); !s) return s;
            } else if (S_ISREG(st.st_mode)) {
                auto file = platform::OpenRegularFileAt(dirFd, name, path, true);
                if (!file) {
                    // Turned into a pipe or a device since the look: nothing to pack.
                    if (IsSpecial(dirFd, name)) continue;
                    return std::unexpected(file.error());
                }
                if (auto s = File(std::move(*file), path, entry); !s) return s;
            } else if (S_ISLNK(st.st_mode)) {
                if (!options_.followLink || !options_.followLink(path)) continue;
                // A dangling link, or one to anything but a file, has nothing to pack.
                auto file = platform::OpenRegularFile(path);
                if (!file) continue;
                if (auto s = File(std::move(*file), path, entry); !s) return s;
            }
            // Sockets, pipes and devices have no content to pack.
        }
        return {};
    }

    Status Finish() {
        while (!pending_.empty())
            if (auto s = WriteFirst(); !s) return s;
        if (auto s = zip_.Finish(buf_); !s) return s;
        return Flush(true);
    }

    // A walk that failed: the files before the failure had their turn first, so a fault
    // among them is what is answered, as when one file was packed after the other.
    Status Failed(Status walk) {
        while (!pending_.empty())
            if (auto s = WriteFirst(); !s) return s;
        return walk;
    }

  private:
    // An entry waiting for its turn: a folder, or a file being deflated.
    struct Pending {
        ZipEntryInfo info;
        std::shared_ptr<DeflatePool::File> file;
    };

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
    Status File(platform::OpenedFile file, const std::string& path, const std::string& entry) {
        const auto& st = file.st;
        if (!S_ISREG(st.st_mode)) return {};
        if (st.st_dev == self_.st_dev && st.st_ino == self_.st_ino) return {};
        const auto size = static_cast<std::uint64_t>(st.st_size);
        Pending p{{entry, st.st_mtime, st.st_mode, false, size}, nullptr};
        p.file = pool_.Add(std::move(file.fd), path, size);
        return Add(std::move(p));
    }

    // Entries go out in the walk's order; the walk runs ahead by a few files per worker,
    // which deflate meanwhile.
    Status Add(Pending p) {
        if (p.file) ++files_;
        pending_.push_back(std::move(p));
        while (files_ >= window_ || pending_.size() >= kMaxPending)
            if (auto s = WriteFirst(); !s) return s;
        return {};
    }

    Status WriteFirst() {
        const Pending p = std::move(pending_.front());
        pending_.pop_front();
        if (auto s = zip_.Begin(p.info, buf_); !s) return s;
        if (p.file) {
            --files_;
            std::string piece;
            while (pool_.Next(*p.file, piece)) {
                if (auto s = zip_.Raw(piece, buf_); !s) return s;
                if (auto s = Flush(false); !s) return s;
            }
            auto ended = pool_.Ended(*p.file);
            if (!ended) return std::unexpected(ended.error());
            if (auto s = zip_.End(ended->crc, ended->size, buf_); !s) return s;
        }
        return Flush(false);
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
    DeflatePool pool_;
    int out_;
    struct stat self_;
    const ZipFolderOptions& options_;
    std::string buf_;
    std::deque<Pending> pending_;
    std::size_t files_ = 0;  // files in pending_
    std::size_t window_ = 2;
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
    status = status ? packer.Finish() : packer.Failed(std::move(status));
    if (status) status = out->Replace(archivePath);
    return status;
}

}  // namespace qvhub::files
