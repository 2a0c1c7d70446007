#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/file_utils.h"
#include "core/log.h"
#include "files/path_gate.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qvhub::files::oper {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr int kMaxDepth = 4096;
constexpr int kMaxCopyNames = 100000;
constexpr int kRecycleTries = 16;

OpResult Failed(std::string message) {
    return {1, std::move(message)};
}

std::string ErrText(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsRoot(const std::string& path) {
    return path == "/" || path == "//";
}

// rename(2) that never replaces: 0 or an errno (EEXIST when the target is there). A file
// system without RENAME_NOREPLACE gets a plain rename after a last look at the target.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL) return err;
    if (Exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::pair<std::string, std::string> SplitParent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Every name of an open folder ("." and ".." left out); nullopt when it cannot be read.
std::optional<std::vector<std::string>> Names(int dirFd) {
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// Visits the entry `name` of the folder parentFd and, for a folder, everything below it
// before the folder itself. Links are never followed. The visitor answers 0 or an errno;
// the walk goes on after an error and keeps the first.
using Visitor = std::function<int(int parentFd, const char* name, bool isDir)>;

void WalkAt(int parentFd, const std::string& name, const std::string& shown, int depth,
            const Visitor& visit, std::string& firstError) {
    auto note = [&](std::string_view op, int err) {
        if (firstError.empty()) firstError = ErrText(op, shown, err);
    };
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return note("stat", errno);
    const bool isDir = S_ISDIR(st.st_mode);
    if (isDir) {
        if (depth > kMaxDepth) return note("open", ELOOP);
        UniqueFd fd(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        auto names = fd.ok() ? Names(fd.get()) : std::nullopt;
        if (!names) {
            note("open", fd.ok() ? EIO : errno);
        } else {
            for (const auto& n : *names)
                WalkAt(fd.get(), n, shown + "/" + n, depth + 1, visit, firstError);
        }
    }
    if (const int err = visit(parentFd, name.c_str(), isDir); err != 0) note("remove", err);
}

Status WalkTree(const std::string& path, const Visitor& visit) {
    const auto [parent, name] = SplitParent(path);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.ok()) return Fail("{}", ErrText("open", parent, errno));
    std::string firstError;
    WalkAt(parentFd.get(), name, path, 0, visit, firstError);
    if (!firstError.empty()) return Fail("{}", firstError);
    return {};
}

// Removes everything it can below path and path itself; the first error is answered.
Status RemoveTree(const std::string& path) {
    return WalkTree(path, [](int parentFd, const char* name, bool isDir) {
        return ::unlinkat(parentFd, name, isDir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    });
}

// Gives every entry of a tree the time of now, so the temporary-storage cleaner counts
// a recycled object's age from its deletion.
Status TouchTree(const std::string& path) {
    return WalkTree(path, [](int parentFd, const char* name, bool) {
        const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        return ::utimensat(parentFd, name, now, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    });
}

// Gives a recycle copy the modes of the service's own files: 0700 folders, 0600 files
// (links have none of their own).
Status MakePrivateTree(const std::string& path) {
    return WalkTree(path, [](int parentFd, const char* name, bool isDir) {
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return 0;
        return ::fchmodat(parentFd, name, isDir ? 0700 : 0600, 0) == 0 ? 0 : errno;
    });
}

// Copies path to target, which must not exist yet: made exclusively here, then filled.
// EEXIST when another entry took the name first. A link is copied as a link unless
// followLinks asks for what it points to.
Result<int> CopyExclusive(const std::string& path, const std::string& target, bool followLinks) {
    struct stat st {};
    const int got = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (got != 0) return Fail("{}", ErrText("stat", path, errno));
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 256);
        const auto n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buf.size())
            return Fail("{}", ErrText("readlink", path, n < 0 ? errno : ENAMETOOLONG));
        const std::string link(buf.data(), static_cast<std::size_t>(n));
        if (::symlink(link.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return EEXIST;
            return Fail("{}", ErrText("symlink", target, errno));
        }
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(target.c_str(), 0755) != 0) {
            if (errno == EEXIST) return EEXIST;
            return Fail("{}", ErrText("mkdir", target, errno));
        }
        if (auto copied = core::CopyDir(path, target); !copied)
            return std::unexpected(copied.error());
        return 0;
    }
    UniqueFd placeholder(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!placeholder.ok()) {
        if (errno == EEXIST) return EEXIST;
        return Fail("{}", ErrText("open", target, errno));
    }
    placeholder.Close();
    // The copy replaces only the placeholder this call made.
    if (auto copied = core::CopyFile(path, target); !copied) {
        ::unlink(target.c_str());
        return std::unexpected(copied.error());
    }
    return 0;
}

enum class Kept { Moved, Copied };

// Puts the object into the recycle folder: moved on the same file system, copied across
// file systems. An earlier recycled object of the same name is never replaced.
Result<Kept> KeepInRecycle(const std::string& path, const std::string& tmpStorage) {
    for (int i = 0; i < kRecycleTries; ++i) {
        auto target = core::GetRecylePath(tmpStorage, path);
        if (!target) return std::unexpected(target.error());
        const int err = RenameNoReplace(path, *target);
        if (err == 0) {
            core::qvlog::Debug("remove {} to recyle {}", path, *target);
            if (auto touched = TouchTree(*target); !touched)
                core::qvlog::Warning("recycle {}: {}", *target, touched.error().message);
            return Kept::Moved;
        }
        if (err == EEXIST) continue;
        if (err != EXDEV) return Fail("{}", ErrText(fmt::format("rename {}", path), *target, err));
        auto copied = CopyExclusive(path, *target, false);
        if (!copied) return std::unexpected(copied.error());
        if (*copied == EEXIST) continue;
        if (auto closed = MakePrivateTree(*target); !closed) return std::unexpected(closed.error());
        core::qvlog::Debug("remove {} to recyle {}", path, *target);
        return Kept::Copied;
    }
    return Fail("no free recycle name for {}", path);
}

// The canonical form of an existing path, or of its existing part.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

bool Inside(const std::string& path, const std::string& folder) {
    return path == folder || folder == "/" || path.starts_with(folder + "/");
}

}  // namespace

OpResult CreateFolder(const std::string& path) {
    if (core::IsObjectAttribute(path) != -1) return Failed(path + " is exist");
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST) return Failed(path + " is exist");
        return Failed(ErrText("mkdir", path, errno));
    }
    return {};
}

OpResult CreateFile(const std::string& path) {
    if (core::IsObjectAttribute(path) != -1) return Failed(path + " is exist");
    // Exclusive: an entry that appears meanwhile (or a dangling link) is never written.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.ok()) {
        if (errno == EEXIST) return Failed(path + " is exist");
        return Failed(ErrText("open", path, errno));
    }
    return {};
}

OpResult DeleteObject(const std::string& path, const RecycleOptions& recycle) {
    if (IsRoot(path)) return Failed("not delete root dir");
    const int kind = core::IsObjectAttribute(path);
    if (recycle.on) {
        if (core::IsObjectAttribute(recycle.tmpStorage) != 0)
            return Failed(recycle.tmpStorage + " not dir");
        if (kind != -1) {
            auto kept = KeepInRecycle(path, recycle.tmpStorage);
            if (!kept) return Failed(kept.error().message);
            if (*kept == Kept::Moved) return {};
        }
    }
    if (kind == -1) return Failed("not exist");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Failed("not exist");
    if (S_ISDIR(st.st_mode)) {
        if (auto removed = RemoveTree(path); !removed) return Failed(removed.error().message);
        core::qvlog::Debug("remove {}", path);
        return {};
    }
    // A file, or a link (only the link goes).
    if (::unlink(path.c_str()) != 0) return Failed(ErrText("remove", path, errno));
    return {};
}

bool IsOneElement(std::string_view name) {
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

OpResult RenameObject(const std::string& path, const std::string& newName) {
    if (core::IsObjectAttribute(path) == -1) return Failed("not exist");
    if (IsRoot(path)) return Failed("not rename root dir");
    if (!IsOneElement(newName)) return Failed("invalid name: " + newName);
    const auto newPath = NormalisePath(SplitParent(path).first + "/" + newName);
    if (Exists(newPath)) return Failed("file exist");
    const int err = RenameNoReplace(path, newPath);
    if (err == EEXIST) return Failed("file exist");
    if (err != 0) return Failed(ErrText(fmt::format("rename {}", path), newPath, err));
    return {};
}

OpResult MoveObject(const std::string& folder, const std::string& source,
                    const std::string& destination) {
    if (core::IsObjectAttribute(folder) != 0) return Failed(folder + " ,folder unexist");
    if (core::IsObjectAttribute(source) == -1) return Failed(source + " ,file unexist");
    if (Exists(destination)) return Failed(destination + " ,exist");
    const int err = RenameNoReplace(source, destination);
    if (err == EEXIST) return Failed(destination + " ,exist");
    if (err != 0)
        return Failed("move failed " + ErrText(fmt::format("rename {}", source), destination, err));
    return {};
}

std::string CopyName(const std::string& destination, int n, bool isFile) {
    std::string base = destination, ext;
    if (isFile) {
        const auto slash = destination.rfind('/');
        const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
        const auto dot = destination.rfind('.');
        if (dot != std::string::npos && dot >= nameStart) {
            base = destination.substr(0, dot);
            ext = destination.substr(dot);
        }
    }
    if (n <= 1) return base + "-副本" + ext;
    return fmt::format("{}-副本({}){}", base, n, ext);
}

OpResult CopyObject(const std::string& folder, const std::string& source,
                    const std::string& destination) {
    if (core::IsObjectAttribute(folder) != 0) return Failed(folder + " ,folder unexist");
    const int kind = core::IsObjectAttribute(source);
    if (kind == -1) return Failed(source + " ,file unexist");
    const bool isFile = kind == 1;
    if (!isFile) {
        // A copy inside its own source would meet its own output.
        const auto from = Canonical(source);
        if (Inside(Canonical(SplitParent(destination).first), from))
            return Failed(fmt::format("copy failed: cannot copy {} into itself", source));
    }
    for (int n = 0; n <= kMaxCopyNames; ++n) {
        const auto target = n == 0 ? destination : CopyName(destination, n, isFile);
        // The name is taken by creating it, so two copies never pick the same one.
        auto copied = CopyExclusive(source, target, true);
        if (!copied) return Failed("copy failed: " + copied.error().message);
        if (*copied == 0) return {};
    }
    return Failed("copy failed: no free name for " + destination);
}

OpResult OperObjectExec(const std::string& path, std::string_view mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failed("not exist");
    const mode_t bits = st.st_mode & 07777;
    if (mode == "1" || mode == "3") {
        if (::chmod(path.c_str(), bits | 0111) != 0) return Failed("chmod +x failed");
    } else if (mode == "2") {
        if (::chmod(path.c_str(), bits & ~mode_t(0111)) != 0) return Failed("chmod -x failed");
        return {};
    } else {
        return Failed(fmt::format("operator {} error", mode));
    }
    if (mode == "3") {
        auto started = platform::SpawnDetached(path, {});
        if (!started) return Failed("run failed: " + started.error().message);
        core::qvlog::Debug("run {} (pid {})", path, *started);
    }
    return {};
}

}  // namespace qvhub::files::oper
