#include "files/name_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/service_config.h"
#include "platform/unique_fd.h"

namespace qvhub::files {
namespace {

using platform::UniqueFd;

constexpr int kMaxDepth = 1000;
constexpr std::int64_t kClockEvery = 1024;  // entries between two looks at the clock

// File systems that only mirror kernel state: huge or endless, and nothing a user keeps.
constexpr std::array<unsigned long, 18> kPseudoFs = {PROC_SUPER_MAGIC,
                                                     SYSFS_MAGIC,
                                                     DEVPTS_SUPER_MAGIC,
                                                     DEBUGFS_MAGIC,
                                                     SECURITYFS_MAGIC,
                                                     CGROUP_SUPER_MAGIC,
                                                     CGROUP2_SUPER_MAGIC,
                                                     TRACEFS_MAGIC,
                                                     BPF_FS_MAGIC,
                                                     PSTOREFS_MAGIC,
                                                     0x62656570 /* configfs */,
                                                     0x65735543 /* fusectl */,
                                                     0x19800202 /* mqueue */,
                                                     HUGETLBFS_MAGIC,
                                                     BINFMTFS_MAGIC,
                                                     NSFS_MAGIC,
                                                     SELINUX_MAGIC,
                                                     EFIVARFS_MAGIC};

struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

std::optional<std::vector<Entry>> ReadSorted(int dirFd) {
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<Entry> out;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        out.push_back({n, e->d_type});
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

class Search {
  public:
    Search(std::string_view keyword, const SearchOptions& options)
        : keyword_(keyword), options_(options), start_(std::chrono::steady_clock::now()) {}

    void Run(const std::string& path) {
        // The start folder is opened through a link, as the user named it.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string name = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
        const std::string rowPath = path == "/" ? "/" : path + "/";
        if (!fd.ok()) return;  // a file, or an unreadable folder: nothing to walk
        auto entries = ReadSorted(fd.get());
        if (!entries) return;
        if (Matches(name) && !Hit(fd.get(), ".", rowPath, name, path)) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        Walk(fd.get(), st.st_dev, path, *entries, 1);
    }

    SearchResult Take() {
        result_.code = stopped_ ? 1 : 0;
        return std::move(result_);
    }

  private:
    bool Matches(std::string_view name) const {
        return name.find(keyword_) != std::string_view::npos;
    }

    // Counts one entry against the bounds; false once a bound is reached.
    bool Visit() {
        if (++visited_ > options_.maxEntries) return Stop();
        if (visited_ % kClockEvery == 0 &&
            std::chrono::steady_clock::now() - start_ > options_.maxTime)
            return Stop();
        return true;
    }

    bool Stop() {
        stopped_ = true;
        return false;
    }

    // Adds the row of a matching entry; false when the hit limit ends the search.
    bool Hit(int dirFd, const char* statName, const std::string& rowPath, const std::string& name,
             const std::string& folder) {
        struct stat st {};
        if (::fstatat(dirFd, statName, &st, 0) != 0) {
            core::qvlog::Error("get {} faild({})", name, std::strerror(errno));
            return true;
        }
        if (++hits_ > options_.maxHits()) return Stop();
        FileInfo row;
        row.Path = rowPath;
        row.Name = name;
        row.ShortName = ShortName(name);
        row.PrevName = folder;
        row.IsDir = S_ISDIR(st.st_mode);
        if (!row.IsDir) SetKind(row);
        row.Size = core::FormatInterFileSize(st.st_size);
        row.RealSize = st.st_size;
        row.ModTime = FormatModTime(st.st_mtime);
        result_.rows.push_back(std::move(row));
        return true;
    }

    bool Skipped(int fd, dev_t parentDev, const std::string& path, dev_t& dev) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return true;
        dev = st.st_dev;
        if (dev == parentDev) return false;
        if (path == "/dev") return true;  // devtmpfs tells itself apart from tmpfs by place only
        struct statfs fs {};
        if (::fstatfs(fd, &fs) != 0) return true;
        return std::find(kPseudoFs.begin(), kPseudoFs.end(),
                         static_cast<unsigned long>(fs.f_type)) != kPseudoFs.end();
    }

    // Walks the entries of the open folder dirFd at path; false once the search ends.
    bool Walk(int dirFd, dev_t dev, const std::string& path, const std::vector<Entry>& entries,
              int depth) {
        for (const auto& e : entries) {
            if (!Visit()) return false;
            // Paths are built only for folders and hits.
            auto childPath = [&] { return path == "/" ? "/" + e.name : path + "/" + e.name; };
            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type != DT_DIR) {
                if (Matches(e.name) && !Hit(dirFd, e.name.c_str(), childPath(), e.name, path))
                    return false;
                continue;
            }
            if (depth >= kMaxDepth) return Stop();
            UniqueFd fd(
                ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.ok()) continue;  // unreadable: not entered, not matched
            const std::string child = childPath();
            dev_t childDev = dev;
            const bool skip = Skipped(fd.get(), dev, child, childDev);
            std::optional<std::vector<Entry>> inner;
            if (!skip) {
                inner = ReadSorted(fd.get());
                if (!inner) continue;
            }
            if (Matches(e.name) && !Hit(dirFd, e.name.c_str(), child, e.name, path)) return false;
            if (inner && !Walk(fd.get(), childDev, child, *inner, depth + 1)) return false;
        }
        return true;
    }

    std::string_view keyword_;
    const SearchOptions& options_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t visited_ = 0;
    std::int64_t hits_ = 0;
    bool stopped_ = false;
    SearchResult result_;
};

}  // namespace

SearchResult FindFiles(const std::string& path, std::string_view keyword,
                       const SearchOptions& options) {
    if (path.empty()) {
        core::qvlog::Error("path undefine");
        return {-1, "path undefine", {}};
    }
    Search search(keyword, options);
    search.Run(path);
    return search.Take();
}

SearchOptions SearchBounds() {
    SearchOptions options;
    const auto& bounds = core::GetServiceConfig()->Extra("fileSearch");
    if (!bounds.is_object()) return options;
    if (auto it = bounds.find("maxEntries");
        it != bounds.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
        options.maxEntries = it->get<std::int64_t>();
    if (auto it = bounds.find("maxMillis");
        it != bounds.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
        options.maxTime = std::chrono::milliseconds(it->get<std::int64_t>());
    return options;
}

}  // namespace qvhub::files
