#pragma once

// The multi-root file system of a WebDAV account: names of requests mapped onto
// directories of the machine, the file operations on them, the traversal of PROPFIND
// and the tree copies and moves of COPY and MOVE.
//
// A root string is one directory ("/srv/share"; empty means ".") or "/" followed by
// entries, each ended by "|": absolute directories ("/srv/data") and drives ("C:"). A
// label is stored as "<label>" at the end of a directory or between a drive's letter and
// its colon ("/srv/data<Work>", "C<System>:") and is shown to clients as "(label)". Drive
// letters and "X:/path" texts go through a DriveMap (letter -> directory); an unmapped
// letter names nothing that exists.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvhub::webdav {

// Special: a FIFO, device or socket, whose content is never opened. WouldBlock: the
// answer needs a look at the disk, which a network thread must not wait for.
enum class FsErrc { NotExist, Exist, Invalid, CrossDevice, Special, WouldBlock, Other };

struct FsError {
    FsErrc code = FsErrc::Other;
    std::string message;
};

template <class T>
using FsResult = std::expected<T, FsError>;
using FsStatus = std::expected<void, FsError>;

std::unexpected<FsError> FsFail(FsErrc code, std::string message);
// Maps an errno of the operating system to an error of its kind.
std::unexpected<FsError> FsFailErrno(int err, std::string_view what);

inline bool IsNotExist(const FsError& e) { return e.code == FsErrc::NotExist; }

// One directory entry. `dev`/`ino` are the system value: the same object has the same pair.
struct FileInfo {
    std::string name;  // last element only
    std::int64_t size = 0;
    std::uint32_t mode = 0;  // permission bits
    std::int64_t modTimeNs = 0;
    bool isDir = false;
    bool isLink = false;  // the entry itself is a symbolic link (directory listings only)
    bool special = false;  // a FIFO, device or socket: listed, never opened
    dev_t dev = 0;
    ino_t ino = 0;
};

// A made-up entry of a multi-root top level: name, size, time and type only.
FileInfo MakeQVFile(std::string name, std::int64_t size, std::int64_t modTimeNs, bool isDir);

class File {
  public:
    virtual ~File() = default;
    virtual FsStatus Close() = 0;
    virtual FsResult<std::size_t> Read(std::span<char> buffer) = 0;
    // A count of 0 or less reads every entry.
    virtual FsResult<std::vector<FileInfo>> Readdir(int count) = 0;
    virtual FsResult<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
    virtual FsResult<FileInfo> Stat() = 0;
    virtual FsResult<std::size_t> Write(std::span<const char> buffer) = 0;
    // The operating system's descriptor (-1: none), for sendfile, fsync and fchmod.
    virtual int Descriptor() const { return -1; }
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    virtual std::string GetRootDir() const = 0;
    virtual FsStatus Mkdir(std::string_view name, std::uint32_t perm) = 0;
    virtual FsResult<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                                     std::uint32_t perm) = 0;
    virtual FsStatus RemoveAll(std::string_view name) = 0;
    virtual FsStatus Rename(std::string_view oldName, std::string_view newName) = 0;
    virtual FsResult<FileInfo> Stat(std::string_view name) = 0;
    virtual FsStatus UpdateFile(std::string_view name, std::int64_t unixSeconds) = 0;
    // The item itself when it is a symbolic link (a link that leads out still counts).
    virtual FsResult<FileInfo> Lstat(std::string_view name) { return Stat(name); }
    // Puts the item (a link as the link) at `target`, a path outside every root, without
    // reading anything the link leads to: renamed on the same file system, else copied
    // (holes kept). Answers true when moved, false when copied (the item is still there).
    virtual FsResult<bool> TakeOut(std::string_view name, const std::string& target);
    // A regular file opened for reading from what the kernel has cached alone, for a
    // network thread: anything else (a look-up that needs the disk, a folder, a special
    // file, an error) is WouldBlock, and a worker opens it the usual way.
    virtual FsResult<std::unique_ptr<File>> OpenCached(std::string_view name);
};

using DriveMap = std::map<char, std::string>;

// One entry of a multi-root string.
struct RootEntry {
    std::string text;   // as written, label removed: "/srv/data", "C:" or "D:/data"
    std::string shown;  // the name clients see: the last element, or the drive letter
    std::string label;  // "(Work)" or empty
    bool drive = false;
};

struct RootSet {
    bool multi = false;
    std::string single;  // the directory of a single root ("." for an empty string)
    std::vector<RootEntry> entries;
};

RootSet ParseRoot(std::string_view root);

// Where a name lands: `path` in the root string's own form ("D:/share/a.txt"), and the
// directory of the machine that the name must stay inside with the rest below it.
struct Resolved {
    std::string path;
    std::optional<std::string> base;  // none: a drive letter the map does not hold
    std::string rel;                  // clean, no leading "/", empty for `base` itself
    bool top = false;                 // the top level of a multi-root
    bool rootItself = false;          // the single root's directory or the multi-root top
};

std::optional<Resolved> Resolve(const RootSet& rootSet, std::string_view name,
                                const DriveMap& drives);
std::optional<Resolved> Resolve(std::string_view root, std::string_view name,
                                const DriveMap& drives = {});

// The path of the machine that a root-string text names ("C:/x" through the map).
std::optional<std::string> OsPathOf(std::string_view text, const DriveMap& drives);

// Cleans a slash path: repeated "/" and "." segments removed, no trailing "/".
std::string CleanSlashPath(std::string_view path);

class Dir final : public FileSystem {
  public:
    explicit Dir(std::string root, DriveMap drives = {});

    std::string GetRootDir() const override { return root_; }
    FsStatus Mkdir(std::string_view name, std::uint32_t perm) override;
    FsResult<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                             std::uint32_t perm) override;
    FsStatus RemoveAll(std::string_view name) override;
    FsStatus Rename(std::string_view oldName, std::string_view newName) override;
    FsResult<FileInfo> Stat(std::string_view name) override;
    FsStatus UpdateFile(std::string_view name, std::int64_t unixSeconds) override;
    FsResult<FileInfo> Lstat(std::string_view name) override;
    FsResult<bool> TakeOut(std::string_view name, const std::string& target) override;
    FsResult<std::unique_ptr<File>> OpenCached(std::string_view name) override;

    const RootSet& Roots() const { return rootSet_; }
    const DriveMap& Drives() const { return drives_; }

  private:
    std::string root_;
    RootSet rootSet_;
    DriveMap drives_;
};

// The value a visit answers to leave a directory out of the traversal.
FsError SkipDir();
bool IsSkipDir(const FsError& e);

using VisitFn =
    std::function<std::optional<FsError>(const std::string& name, const FileInfo* info,
                                         const FsError* err)>;

// Visits `name` and, by depth (0 this item, positive one level, negative all), what
// lies below it. Linked folders are visited but never entered.
std::optional<FsError> WalkFS(FileSystem& fs, int depth, const std::string& name,
                              const FileInfo& info, const VisitFn& visit);

struct CopyOutcome {
    int status = 0;
    std::optional<FsError> error;
};

inline constexpr int kInfiniteDepth = -1;

CopyOutcome CopyFiles(FileSystem& fs, std::string_view src, std::string_view dst,
                      bool overwrite, int depth, int recursion);
CopyOutcome MoveFiles(FileSystem& fs, std::string_view src, std::string_view dst,
                      bool overwrite);

// Dead properties travel with a copy only between files that keep them; ours keep none.
FsStatus CopyProps(File& dst, File& src);

}  // namespace qvhub::webdav
