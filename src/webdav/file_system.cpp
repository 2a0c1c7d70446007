#include "webdav/file_system.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/file_copy.h"
#include "platform/random.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace qvhub::webdav {

using platform::UniqueFd;

std::unexpected<FsError> FsFail(FsErrc code, std::string message) {
    return std::unexpected<FsError>(FsError{code, std::move(message)});
}

std::unexpected<FsError> FsFailErrno(int err, std::string_view what) {
    FsErrc code = FsErrc::Other;
    switch (err) {
        case ENOENT: code = FsErrc::NotExist; break;
        case EEXIST:
        case ENOTEMPTY: code = FsErrc::Exist; break;
        case EINVAL: code = FsErrc::Invalid; break;
        case EXDEV: code = FsErrc::CrossDevice; break;
        default: break;
    }
    return FsFail(code, std::string(what) + ": " + std::strerror(err));
}

FileInfo MakeQVFile(std::string name, std::int64_t size, std::int64_t modTimeNs, bool isDir) {
    FileInfo info;
    info.name = std::move(name);
    info.size = size;
    info.modTimeNs = modTimeNs;
    info.isDir = isDir;
    info.mode = isDir ? 0775 : 0664;
    return info;
}

namespace {

constexpr char kSeparator = '|';

std::string_view LastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

FileInfo InfoOf(const struct stat& st, std::string name) {
    FileInfo info;
    info.name = std::move(name);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.mode = st.st_mode & 07777;
    info.modTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     st.st_mtim.tv_nsec;
    info.isDir = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    info.dev = st.st_dev;
    info.ino = st.st_ino;
    return info;
}

// openat2 with the name held below `dirFd`: ".." and links cannot lead out of it. Below
// "/" nothing can lead out, and absolute links must keep working there.
FsResult<UniqueFd> OpenBeneath(int dirFd, const std::string& rel, int flags, std::uint32_t perm,
                               bool beneath = true) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? perm : 0;
    how.resolve = beneath ? RESOLVE_BENEATH : 0;
    long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd < 0) {
        int err = errno;
        // A link or name leading out of the entry is treated as absent.
        if (err == EXDEV) err = ENOENT;
        return FsFailErrno(err, "open " + rel);
    }
    return UniqueFd(static_cast<int>(fd));
}

FsResult<UniqueFd> OpenDirPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FsFailErrno(errno, "open " + path);
    return UniqueFd(fd);
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The directory that holds the resolved item, and the item's last name in it.
struct Leaf {
    UniqueFd dir;
    std::string name;
};

FsResult<Leaf> LeafOf(const Resolved& r) {
    if (!r.base) return FsFail(FsErrc::NotExist, "open " + r.path + ": no such drive");
    if (r.rel.empty()) {
        std::filesystem::path base(*r.base);
        std::string parent = base.parent_path().string();
        std::string name = base.filename().string();
        if (name.empty() || name == "." || name == "..")
            return FsFail(FsErrc::Invalid, "invalid argument");
        auto dir = OpenDirPath(parent.empty() ? "." : parent);
        if (!dir) return std::unexpected(dir.error());
        return Leaf{std::move(*dir), std::move(name)};
    }
    auto baseFd = OpenDirPath(*r.base);
    if (!baseFd) return std::unexpected(baseFd.error());
    auto slash = r.rel.rfind('/');
    if (slash == std::string::npos) return Leaf{std::move(*baseFd), r.rel};
    auto dir = OpenBeneath(baseFd->get(), r.rel.substr(0, slash), O_PATH | O_DIRECTORY, 0,
                           *r.base != "/");
    if (!dir) return std::unexpected(dir.error());
    return Leaf{std::move(*dir), r.rel.substr(slash + 1)};
}

// An O_PATH handle of the resolved item itself, links followed inside the entry.
FsResult<UniqueFd> PathHandle(const Resolved& r) {
    if (!r.base) return FsFail(FsErrc::NotExist, "stat " + r.path + ": no such drive");
    if (r.rel.empty()) {
        int fd = ::open(r.base->c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) return FsFailErrno(errno, "stat " + r.path);
        return UniqueFd(fd);
    }
    auto baseFd = OpenDirPath(*r.base);
    if (!baseFd) return std::unexpected(baseFd.error());
    return OpenBeneath(baseFd->get(), r.rel, O_PATH, 0, *r.base != "/");
}

FsResult<FileInfo> StatFd(int fd, std::string name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return FsFailErrno(errno, "stat " + name);
    return InfoOf(st, std::move(name));
}

std::unexpected<FsError> NotRegular(const std::string& shown) {
    return FsFail(FsErrc::Special, "open " + shown + ": not a regular file");
}

// Neither a regular file nor a folder (nor a link, for a handle of the link itself).
bool SpecialAt(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
           !S_ISLNK(st.st_mode);
}

// The content of what an O_PATH handle names, for reading: a folder, or a regular file
// through the one open that refuses FIFOs, devices and sockets before it can block.
FsResult<UniqueFd> OpenContent(const UniqueFd& handle, const std::string& shown) {
    struct stat st{};
    if (::fstat(handle.get(), &st) != 0) return FsFailErrno(errno, "open " + shown);
    if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return FsFailErrno(errno, "open " + shown);
        return UniqueFd(fd);
    }
    if (!S_ISREG(st.st_mode)) return NotRegular(shown);
    auto opened = platform::OpenRegularFile(ProcPath(handle.get()));
    if (!opened) {
        if (opened.error().message.ends_with("not a regular file")) return NotRegular(shown);
        const auto colon = opened.error().message.rfind(": ");
        return FsFail(FsErrc::Other, "open " + shown +
                                         (colon == std::string::npos ? std::string(": failed")
                                                                     : opened.error().message.substr(colon)));
    }
    return std::move(opened->fd);
}

// The operating system's open file.
class OsFile final : public File {
  public:
    OsFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

    FsStatus Close() override {
        if (!fd_.ok()) return {};
        if (::close(fd_.release()) != 0) return FsFailErrno(errno, "close " + name_);
        return {};
    }
    FsResult<std::size_t> Read(std::span<char> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return FsFailErrno(errno, "read " + name_);
        }
    }
    FsResult<std::vector<FileInfo>> Readdir(int count) override {
        int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0) return FsFailErrno(errno, "readdir " + name_);
        DIR* dir = ::fdopendir(copy);
        if (!dir) {
            int err = errno;
            ::close(copy);
            return FsFailErrno(err, "readdir " + name_);
        }
        std::vector<FileInfo> out;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir);
            if (!e) break;
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            out.push_back(InfoOf(st, std::string(n)));
            if (count > 0 && out.size() >= static_cast<std::size_t>(count)) break;
        }
        int err = errno;
        ::closedir(dir);
        if (err != 0) return FsFailErrno(err, "readdir " + name_);
        return out;
    }
    FsResult<std::int64_t> Seek(std::int64_t offset, int whence) override {
        off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
        if (pos < 0) return FsFailErrno(errno, "seek " + name_);
        return static_cast<std::int64_t>(pos);
    }
    FsResult<FileInfo> Stat() override {
        return StatFd(fd_.get(), std::string(LastElement(name_)));
    }
    FsResult<std::size_t> Write(std::span<const char> buffer) override {
        std::size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = ::write(fd_.get(), buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return FsFailErrno(errno, "write " + name_);
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    int Descriptor() const override { return fd_.get(); }

  private:
    UniqueFd fd_;
    std::string name_;
};

// The top of a multi-root: reports "/" as a directory but lists nothing of it, so no
// operation reaches past the granted entries.
class TopFile final : public File {
  public:
    explicit TopFile(FileInfo info) : info_(std::move(info)) {}
    FsStatus Close() override { return {}; }
    FsResult<std::size_t> Read(std::span<char>) override {
        return FsFailErrno(EISDIR, "read /");
    }
    FsResult<std::vector<FileInfo>> Readdir(int) override { return std::vector<FileInfo>{}; }
    FsResult<std::int64_t> Seek(std::int64_t, int) override { return 0; }
    FsResult<FileInfo> Stat() override { return info_; }
    FsResult<std::size_t> Write(std::span<const char>) override {
        return FsFailErrno(EISDIR, "write /");
    }

  private:
    FileInfo info_;
};

FsResult<FileInfo> StatTop() {
    struct stat st{};
    if (::stat("/", &st) != 0) return FsFailErrno(errno, "stat /");
    return InfoOf(st, "/");
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "name<label>" -> ("name", "(label)").
std::pair<std::string, std::string> SplitMarker(std::string_view text) {
    if (text.size() > 1 && text.back() == '>') {
        auto open = text.rfind('<');
        if (open != std::string_view::npos && open > 0)
            return {std::string(text.substr(0, open)),
                    "(" + std::string(text.substr(open + 1, text.size() - open - 2)) + ")"};
    }
    return {std::string(text), std::string()};
}

bool HasDotDot(std::string_view name) {
    while (true) {
        auto slash = name.find('/');
        if (name.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        name.remove_prefix(slash + 1);
    }
}

std::string CleanRel(std::string_view name) {
    std::string out = CleanSlashPath(name);
    while (!out.empty() && out.front() == '/') out.erase(0, 1);
    return out;
}

const RootEntry* DriveEntry(const RootSet& rootSet, char letter) {
    for (const auto& e : rootSet.entries)
        if (e.drive && e.shown.size() == 1 && e.shown[0] == letter) return &e;
    return nullptr;
}

Resolved AtDrive(char letter, std::string_view rest, const DriveMap& drives) {
    Resolved r;
    r.path = std::string(1, letter) + ":/" + std::string(rest);
    auto it = drives.find(letter);
    if (it != drives.end()) r.base = it->second;
    r.rel = CleanRel(rest);
    return r;
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
    std::string out;
    bool absolute = !path.empty() && path.front() == '/';
    while (!path.empty()) {
        auto slash = path.find('/');
        auto piece = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (!out.empty() || absolute) out += '/';
        out += piece;
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

std::optional<std::string> OsPathOf(std::string_view text, const DriveMap& drives) {
    if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == ':' &&
        (text.size() == 2 || text[2] == '/')) {
        auto it = drives.find(text[0]);
        if (it == drives.end()) return std::nullopt;
        std::string rest(text.substr(2));
        return rest.empty() || rest == "/" ? it->second : it->second + rest;
    }
    return std::string(text);
}

RootSet ParseRoot(std::string_view root) {
    RootSet rootSet;
    if (root.empty()) root = ".";
    if (root.front() != '/' || root.find(kSeparator) == std::string_view::npos) {
        rootSet.single = std::string(root);
        return rootSet;
    }
    rootSet.multi = true;
    std::string_view rest = root.substr(1);
    while (!rest.empty()) {
        auto bar = rest.find(kSeparator);
        std::string_view piece = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (piece.empty()) continue;
        RootEntry e;
        if (piece.size() >= 2 && piece.back() == ':' && IsDriveLetter(piece[0]) &&
            (piece.size() == 2 || piece[1] == '<')) {
            e.drive = true;
            e.shown = std::string(1, piece[0]);
            e.text = e.shown + ":";
            if (piece.size() > 2) {
                std::string_view inner = piece.substr(1, piece.size() - 2);  // "<label>"
                if (inner.size() < 2 || inner.back() != '>') continue;
                e.label = "(" + std::string(inner.substr(1, inner.size() - 2)) + ")";
            }
        } else {
            auto [text, label] = SplitMarker(piece);
            e.text = CleanSlashPath(text);
            // Entries are absolute: "/" + "/srv/a|" and a bare "/srv/a|" mean the same.
            bool drivePath = e.text.size() >= 2 && e.text[1] == ':' && IsDriveLetter(e.text[0]);
            if (!drivePath && e.text.front() != '/') e.text = "/" + e.text;
            e.label = std::move(label);
            if (e.text.size() == 2 && e.text[1] == ':' && IsDriveLetter(e.text[0])) {
                e.drive = true;
                e.shown = e.text.substr(0, 1);
            } else {
                e.shown = std::string(LastElement(e.text));
            }
        }
        rootSet.entries.push_back(std::move(e));
    }
    return rootSet;
}

std::optional<Resolved> Resolve(const RootSet& rootSet, std::string_view name,
                                const DriveMap& drives) {
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        HasDotDot(name))
        return std::nullopt;

    if (!rootSet.multi) {
        Resolved r;
        const std::string& root = rootSet.single;
        std::string_view n = name;
        while (!n.empty() && n.front() == '/') n.remove_prefix(1);
        std::string joined = root;
        while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
        if (joined != "/") joined += '/';
        r.path = joined + std::string(n);
        r.base = OsPathOf(root, drives);
        r.rel = CleanRel(n);
        if (r.rel == ".") r.rel.clear();
        r.rootItself = r.rel.empty();
        return r;
    }

    std::string_view m = name;
    if (!m.empty() && m.front() == '/') m.remove_prefix(1);
    if (m.empty()) {
        Resolved r;
        r.path = "/";
        r.base = "/";
        r.top = r.rootItself = true;
        return r;
    }
    // Drives come before directory entries, so a listed drive X wins over a folder X.
    if (m.size() == 1 && DriveEntry(rootSet, m[0])) return AtDrive(m[0], "", drives);
    if (m.size() > 1 && m[1] == '/' && DriveEntry(rootSet, m[0]))
        return AtDrive(m[0], m.substr(2), drives);
    auto slash = m.find('/');
    std::string_view first = m.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : m.substr(slash + 1);
    if (first.size() >= 3 && first[1] == '(' && first.back() == ')' && DriveEntry(rootSet, first[0]))
        return AtDrive(first[0], rest, drives);

    for (const auto& e : rootSet.entries) {
        if (e.drive) continue;
        if (first != e.shown && (e.label.empty() || first != e.shown + e.label)) continue;
        Resolved r;
        r.path = rest.empty() ? e.text : e.text + "/" + std::string(rest);
        r.base = OsPathOf(e.text, drives);
        r.rel = CleanRel(rest);
        if (r.rel == ".") r.rel.clear();
        return r;
    }
    return std::nullopt;
}

std::optional<Resolved> Resolve(std::string_view root, std::string_view name,
                                const DriveMap& drives) {
    return Resolve(ParseRoot(root), name, drives);
}

Dir::Dir(std::string root, DriveMap drives)
    : root_(std::move(root)), rootSet_(ParseRoot(root_)), drives_(std::move(drives)) {}

namespace {

std::unexpected<FsError> NotExist(std::string_view op, std::string_view name) {
    return FsFail(FsErrc::NotExist,
                  std::string(op) + " " + std::string(name) + ": no such file or directory");
}

}  // namespace

FsStatus Dir::Mkdir(std::string_view name, std::uint32_t perm) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("mkdir", name);
    if (r->top) return FsFailErrno(EEXIST, "mkdir /");
    if (r->rel.empty()) {
        if (!r->base) return NotExist("mkdir", name);
        if (::mkdir(r->base->c_str(), perm) != 0) return FsFailErrno(errno, "mkdir " + r->path);
        return {};
    }
    auto leaf = LeafOf(*r);
    if (!leaf) return std::unexpected(leaf.error());
    if (::mkdirat(leaf->dir.get(), leaf->name.c_str(), perm) != 0)
        return FsFailErrno(errno, "mkdir " + r->path);
    return {};
}

FsResult<std::unique_ptr<File>> Dir::OpenFile(std::string_view name, int flags,
                                              std::uint32_t perm) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("open", name);
    const bool reading = (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC));
    if (r->top) {
        if (!reading) return FsFailErrno(EISDIR, "open /");
        auto info = StatTop();
        if (!info) return std::unexpected(info.error());
        return std::unique_ptr<File>(std::make_unique<TopFile>(std::move(*info)));
    }
    if (!r->base) return NotExist("open", name);
    if (reading) {
        auto handle = PathHandle(*r);
        if (!handle) return std::unexpected(handle.error());
        auto fd = OpenContent(*handle, r->path);
        if (!fd) return std::unexpected(fd.error());
        return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(*fd), r->path));
    }
    // An existing special file is refused before an open could block or have an effect.
    if (!(flags & O_EXCL))
        if (auto handle = PathHandle(*r); handle && SpecialAt(handle->get()))
            return NotRegular(r->path);
    const int wanted = flags | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd;
    if (r->rel.empty()) {
        fd = UniqueFd(::open(r->base->c_str(), wanted | O_CLOEXEC, perm));
        if (!fd.ok()) return FsFailErrno(errno, "open " + r->path);
    } else {
        auto baseFd = OpenDirPath(*r->base);
        if (!baseFd) return std::unexpected(baseFd.error());
        auto opened = OpenBeneath(baseFd->get(), r->rel, wanted, perm, *r->base != "/");
        if (!opened) return std::unexpected(opened.error());
        fd = std::move(*opened);
    }
    // Swapped for a special file between the look and the open.
    if (SpecialAt(fd.get())) return NotRegular(r->path);
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
            return FsFailErrno(errno, "open " + r->path);
    }
    return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(fd), r->path));
}

FsStatus Dir::RemoveAll(std::string_view name) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("remove", name);
    if (r->rootItself) return FsFailErrno(EINVAL, "remove " + r->path);
    auto leaf = LeafOf(*r);
    if (!leaf) return std::unexpected(leaf.error());
    // Through the held directory, so the removal cannot wander along a swapped link.
    std::error_code ec;
    std::filesystem::remove_all(ProcPath(leaf->dir.get()) + "/" + leaf->name, ec);
    if (ec) return FsFailErrno(ec.value(), "remove " + r->path);
    return {};
}

FsStatus Dir::Rename(std::string_view oldName, std::string_view newName) {
    auto from = Resolve(rootSet_, oldName, drives_);
    auto to = Resolve(rootSet_, newName, drives_);
    if (!from) return NotExist("rename", oldName);
    if (!to) return NotExist("rename", newName);
    if (from->rootItself || to->rootItself)
        return FsFailErrno(EINVAL, "rename " + from->path + " " + to->path);
    auto a = LeafOf(*from);
    if (!a) return std::unexpected(a.error());
    auto b = LeafOf(*to);
    if (!b) return std::unexpected(b.error());
    if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0)
        return FsFailErrno(errno, "rename " + from->path + " " + to->path);
    return {};
}

FsResult<FileInfo> Dir::Stat(std::string_view name) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("stat", name);
    if (r->top) return StatTop();
    auto fd = PathHandle(*r);
    if (!fd) return std::unexpected(fd.error());
    std::string last(LastElement(r->rel.empty() ? r->path : r->rel));
    return StatFd(fd->get(), std::move(last));
}

FsStatus Dir::UpdateFile(std::string_view name, std::int64_t unixSeconds) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r || r->top) return {};
    auto fd = PathHandle(*r);
    if (!fd) return std::unexpected(fd.error());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, ProcPath(fd->get()).c_str(), times, 0) != 0)
        return FsFailErrno(errno, "chtimes " + r->path);
    return {};
}

FsResult<FileInfo> Dir::Lstat(std::string_view name) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("stat", name);
    if (r->top) return StatTop();
    auto leaf = LeafOf(*r);
    if (!leaf) return std::unexpected(leaf.error());
    struct stat st{};
    if (::fstatat(leaf->dir.get(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FsFailErrno(errno, "stat " + r->path);
    return InfoOf(st, leaf->name);
}

FsResult<std::unique_ptr<File>> FileSystem::OpenCached(std::string_view name) {
    return FsFail(FsErrc::WouldBlock, "open " + std::string(name) + ": not cached");
}

namespace {

// The devices (st_dev) of mounted local file systems, whose opens of a cached look-up never
// wait for a server or a helper process; read from /proc/self/mountinfo at most once a
// second. Network and FUSE mounts, and kinds not named here, are not in it.
std::set<dev_t> ReadLocalDevices() {
    static const std::set<std::string, std::less<>> kLocal = {
        "ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "ramfs", "f2fs", "vfat", "exfat",
        "ntfs3", "jfs", "reiserfs", "nilfs2", "bcachefs", "hfsplus", "iso9660", "udf",
        "squashfs", "erofs", "zfs"};
    std::set<dev_t> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source ...
        std::istringstream fields(line);
        std::string id, parent, devText, word;
        fields >> id >> parent >> devText;
        while (fields >> word && word != "-") {}
        std::string type;
        fields >> type;
        unsigned major = 0, minor = 0;
        if (kLocal.contains(type) && std::sscanf(devText.c_str(), "%u:%u", &major, &minor) == 2)
            out.insert(makedev(major, minor));
    }
    return out;
}

bool LocalDevice(dev_t dev) {
    static std::mutex localDevicesMutex;
    static std::set<dev_t> local;                      // under localDevicesMutex
    static std::chrono::steady_clock::time_point read;  // under localDevicesMutex
    std::lock_guard lock(localDevicesMutex);
    const auto now = std::chrono::steady_clock::now();
    if (read == std::chrono::steady_clock::time_point() || now - read > std::chrono::seconds(1)) {
        local = ReadLocalDevices();
        read = now;
    }
    return local.contains(dev);
}

}  // namespace

FsResult<std::unique_ptr<File>> Dir::OpenCached(std::string_view name) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r || r->top || !r->base || r->rel.empty()) return FileSystem::OpenCached(name);
    // RESOLVE_CACHED: the look-ups fail with EAGAIN instead of reading the disk or asking
    // a remote file system.
    auto cached = [](int dirFd, const std::string& path, bool beneath) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_CACHED | (beneath ? RESOLVE_BENEATH : 0);
        return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how)));
    };
    UniqueFd base = cached(AT_FDCWD, *r->base, false);
    if (!base.ok()) return FileSystem::OpenCached(name);
    UniqueFd handle = cached(base.get(), r->rel, *r->base != "/");
    // What the kernel holds already, without asking a file system to bring it up to date.
    struct statx sx{};
    if (!handle.ok() ||
        ::statx(handle.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0 ||
        !S_ISREG(sx.stx_mode) || !LocalDevice(makedev(sx.stx_dev_major, sx.stx_dev_minor)))
        return FileSystem::OpenCached(name);
    auto fd = OpenContent(handle, r->path);
    if (!fd) return FileSystem::OpenCached(name);
    return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(*fd), r->path));
}

FsResult<bool> FileSystem::TakeOut(std::string_view name, const std::string&) {
    return FsFail(FsErrc::Other, "take out " + std::string(name) + ": not supported");
}

namespace {

// Copies the entry `name` of the folder `dirFd` to `target` (which must not exist): a
// link as the link, a folder entry by entry without following any link, a regular file
// with its holes; FIFOs, devices and sockets are left out, as nothing of them is read.
FsStatus CopyOut(int dirFd, const std::string& name, const std::string& target, int depth) {
    if (depth >= 1000) return FsFail(FsErrc::Other, "webdav: recursion too deep");
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FsFailErrno(errno, "stat " + name);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buf(4096);
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return FsFailErrno(errno, "readlink " + name);
        if (static_cast<std::size_t>(n) >= buf.size()) return FsFailErrno(ENAMETOOLONG, "readlink " + name);
        const std::string link(buf.data(), static_cast<std::size_t>(n));
        if (::symlink(link.c_str(), target.c_str()) != 0) return FsFailErrno(errno, "symlink " + target);
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.ok()) return FsFailErrno(errno, "open " + name);
        if (::mkdir(target.c_str(), st.st_mode & 0777) != 0) return FsFailErrno(errno, "mkdir " + target);
        OsFile folder(std::move(sub), name);
        auto entries = folder.Readdir(0);
        if (!entries) return std::unexpected(entries.error());
        for (const auto& e : *entries)
            if (auto c = CopyOut(folder.Descriptor(), e.name, target + "/" + e.name, depth + 1); !c)
                return c;
        return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    auto in = platform::OpenRegularFile(ProcPath(dirFd) + "/" + name, true);
    if (!in) return FsFail(FsErrc::Other, in.error().message);
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, in->st.st_mode & 0777));
    if (!out.ok()) return FsFailErrno(errno, "open " + target);
    if (auto copied = platform::CopyKeepingHoles(in->fd.get(), out.get(),
                                                 static_cast<std::uint64_t>(in->st.st_size));
        !copied)
        return FsFail(FsErrc::Other, copied.error().message);
    return {};
}

}  // namespace

FsResult<bool> Dir::TakeOut(std::string_view name, const std::string& target) {
    auto r = Resolve(rootSet_, name, drives_);
    if (!r) return NotExist("remove", name);
    if (r->rootItself) return FsFailErrno(EINVAL, "remove " + r->path);
    auto leaf = LeafOf(*r);
    if (!leaf) return std::unexpected(leaf.error());
    if (::renameat2(leaf->dir.get(), leaf->name.c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EXDEV) return FsFailErrno(errno, "rename " + r->path + " " + target);
    if (auto copied = CopyOut(leaf->dir.get(), leaf->name, target, 0); !copied) {
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
        return std::unexpected(copied.error());
    }
    return false;
}

FsError SkipDir() { return FsError{FsErrc::Other, "skip this directory"}; }
bool IsSkipDir(const FsError& e) { return e.code == FsErrc::Other && e.message == "skip this directory"; }

namespace {

std::string JoinName(const std::string& parent, const std::string& child) {
    if (parent.empty() || parent == "/") return child;
    return parent + "/" + child;
}

std::optional<FsError> WalkTop(FileSystem& fs, int depth, const VisitFn& visit) {
    RootSet rootSet = ParseRoot(fs.GetRootDir());
    for (const auto& e : rootSet.entries) {
        std::string shown = e.shown + e.label;
        auto info = fs.Stat(shown);
        if (!info) continue;  // drive absent or folder gone: left out without a word
        FileInfo entry = MakeQVFile(e.shown, info->size, info->modTimeNs, info->isDir);
        entry.mode = info->mode;
        entry.dev = info->dev;
        entry.ino = info->ino;
        if (auto err = WalkFS(fs, depth, shown, entry, visit))
            if (!(entry.isDir && IsSkipDir(*err))) return err;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FsError> WalkFS(FileSystem& fs, int depth, const std::string& name,
                              const FileInfo& info, const VisitFn& visit) {
    if (auto err = visit(name, &info, nullptr)) {
        if (info.isDir && IsSkipDir(*err)) return std::nullopt;
        return err;
    }
    if (!info.isDir || depth == 0) return std::nullopt;
    if (depth > 0) depth = 0;

    if (name.empty() && ParseRoot(fs.GetRootDir()).multi) return WalkTop(fs, depth, visit);

    auto file = fs.OpenFile(name, O_RDONLY, 0);
    if (!file) return visit(name, &info, &file.error());
    auto entries = (*file)->Readdir(0);
    (void)(*file)->Close();
    if (!entries) return visit(name, &info, &entries.error());

    for (const auto& e : *entries) {
        std::string child = JoinName(name, e.name);
        // The listing looked at each entry already; only a link needs a look of its own
        // (where it leads, inside the root).
        auto childInfo = e.isLink ? fs.Stat(child) : FsResult<FileInfo>(e);
        if (!childInfo) {
            if (auto err = visit(child, nullptr, &childInfo.error()))
                if (!IsSkipDir(*err)) return err;
            continue;
        }
        // A linked folder is shown but not entered: a loop of links ends here.
        int childDepth = e.isLink ? 0 : depth;
        if (auto err = WalkFS(fs, childDepth, child, *childInfo, visit))
            if (!(childInfo->isDir && IsSkipDir(*err))) return err;
    }
    return std::nullopt;
}

FsStatus CopyProps(File&, File&) { return {}; }

namespace {

CopyOutcome Outcome(int status, FsError err) { return CopyOutcome{status, std::move(err)}; }

std::vector<std::string> AncestorsAndSelf(std::string_view name) {
    std::string clean = CleanRel(name);
    if (clean == ".") clean.clear();
    std::vector<std::string> out;
    while (true) {
        out.push_back(clean);
        if (clean.empty()) break;
        auto slash = clean.rfind('/');
        clean = slash == std::string::npos ? std::string() : clean.substr(0, slash);
    }
    return out;
}

// True when `dst` or a folder above it is the folder `src`.
bool InsideOf(FileSystem& fs, const FileInfo& src, std::string_view dst) {
    for (const auto& name : AncestorsAndSelf(dst)) {
        auto info = fs.Stat(name);
        if (info && info->dev == src.dev && info->ino == src.ino) return true;
    }
    return false;
}

std::string SiblingTemp(std::string_view dst) {
    std::string clean = CleanRel(dst);
    auto slash = clean.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : clean.substr(0, slash + 1);
    return parent + ".qvhub-move-" + platform::RandomHex(8);
}

bool Succeeded(int status) { return status == 201 || status == 204; }

}  // namespace

CopyOutcome CopyFiles(FileSystem& fs, std::string_view src, std::string_view dst,
                      bool overwrite, int depth, int recursion) {
    if (recursion == 1000)
        return Outcome(500, FsError{FsErrc::Other, "webdav: recursion too deep"});
    auto srcFile = fs.OpenFile(src, O_RDONLY, 0);
    if (!srcFile) {
        const auto& e = srcFile.error();
        return Outcome(IsNotExist(e) ? 404 : e.code == FsErrc::Special ? 403 : 500, e);
    }
    auto srcInfo = (*srcFile)->Stat();
    if (!srcInfo) return Outcome(IsNotExist(srcInfo.error()) ? 404 : 500, srcInfo.error());
    std::uint32_t perm = srcInfo->mode & 0777;

    bool created = false;
    auto dstInfo = fs.Stat(dst);
    if (!dstInfo) {
        if (!IsNotExist(dstInfo.error())) return Outcome(403, dstInfo.error());
        created = true;
    } else if (!overwrite) {
        return Outcome(412, FsError{FsErrc::Exist, "file already exists"});
    }
    // A folder copied into itself would grow with every level it copies.
    if (recursion == 0 && srcInfo->isDir && depth != 0 && InsideOf(fs, *srcInfo, dst))
        return Outcome(403, FsError{FsErrc::Invalid, "webdav: copy into itself"});
    if (!created) {
        // Replacing a folder that holds the source would remove the source first.
        if (recursion == 0 && dstInfo->isDir && InsideOf(fs, *dstInfo, src))
            return Outcome(403, FsError{FsErrc::Invalid, "webdav: copy onto its own folder"});
        if (auto rm = fs.RemoveAll(dst); !rm && !IsNotExist(rm.error()))
            return Outcome(403, rm.error());
    }

    if (srcInfo->isDir) {
        if (auto mk = fs.Mkdir(dst, perm); !mk) return Outcome(403, mk.error());
        if (depth == kInfiniteDepth) {
            auto entries = (*srcFile)->Readdir(-1);
            if (!entries) return Outcome(403, entries.error());
            // Closed before going down, so deep trees do not hold a handle per level.
            (void)(*srcFile)->Close();
            std::string s = CleanRel(src), d = CleanRel(dst);
            if (s == ".") s.clear();
            if (d == ".") d.clear();
            for (const auto& e : *entries) {
                auto child = CopyFiles(fs, JoinName(s, e.name), JoinName(d, e.name), overwrite,
                                       kInfiniteDepth, recursion + 1);
                if (!Succeeded(child.status)) return child;
            }
        }
    } else {
        auto out = fs.OpenFile(dst, O_RDWR | O_CREAT | O_TRUNC, perm);
        if (!out) return Outcome(IsNotExist(out.error()) ? 409 : 403, out.error());
        std::vector<char> buffer(128 * 1024);
        for (;;) {
            auto n = (*srcFile)->Read(buffer);
            if (!n) return Outcome(500, n.error());
            if (*n == 0) break;
            auto w = (*out)->Write(std::span<const char>(buffer.data(), *n));
            if (!w) return Outcome(500, w.error());
        }
        if (auto p = CopyProps(**out, **srcFile); !p) return Outcome(500, p.error());
        if (auto c = (*out)->Close(); !c) return Outcome(500, c.error());
    }
    return CopyOutcome{created ? 201 : 204, std::nullopt};
}

namespace {

// Another file system: the copy is made whole under a hidden name beside the
// destination first, then takes the destination's place, then the source goes.
CopyOutcome MoveAcross(FileSystem& fs, std::string_view src, std::string_view dst,
                       bool replacing) {
    std::string temp = SiblingTemp(dst);
    auto copy = CopyFiles(fs, src, temp, false, kInfiniteDepth, 0);
    if (!Succeeded(copy.status)) {
        (void)fs.RemoveAll(temp);
        return copy;
    }
    if (replacing) {
        std::string old = SiblingTemp(dst);
        if (auto mv = fs.Rename(dst, old); !mv) {
            (void)fs.RemoveAll(temp);
            return Outcome(403, mv.error());
        }
        if (auto mv = fs.Rename(temp, dst); !mv) {
            (void)fs.Rename(old, dst);
            (void)fs.RemoveAll(temp);
            return Outcome(403, mv.error());
        }
        (void)fs.RemoveAll(old);
    } else if (auto mv = fs.Rename(temp, dst); !mv) {
        (void)fs.RemoveAll(temp);
        return Outcome(403, mv.error());
    }
    if (auto rm = fs.RemoveAll(src); !rm) return Outcome(500, rm.error());
    return CopyOutcome{replacing ? 204 : 201, std::nullopt};
}

}  // namespace

CopyOutcome MoveFiles(FileSystem& fs, std::string_view src, std::string_view dst,
                      bool overwrite) {
    auto dstInfo = fs.Stat(dst);
    if (!dstInfo) {
        if (!IsNotExist(dstInfo.error())) return Outcome(403, dstInfo.error());
        auto mv = fs.Rename(src, dst);
        if (mv) return CopyOutcome{201, std::nullopt};
        if (mv.error().code == FsErrc::CrossDevice) return MoveAcross(fs, src, dst, false);
        return Outcome(403, mv.error());
    }
    if (!overwrite) return Outcome(412, FsError{FsErrc::Exist, "file already exists"});

    // The destination steps aside under a hidden name and is removed only once the
    // source has taken its place.
    std::string aside = SiblingTemp(dst);
    if (auto mv = fs.Rename(dst, aside); !mv) return Outcome(403, mv.error());
    auto mv = fs.Rename(src, dst);
    if (mv) {
        (void)fs.RemoveAll(aside);
        return CopyOutcome{204, std::nullopt};
    }
    (void)fs.Rename(aside, dst);
    if (mv.error().code == FsErrc::CrossDevice) return MoveAcross(fs, src, dst, true);
    return Outcome(403, mv.error());
}

}  // namespace qvhub::webdav
