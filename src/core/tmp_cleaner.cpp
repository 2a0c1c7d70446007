#include "core/tmp_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/program_dir.h"
#include "platform/unique_fd.h"

namespace qvhub::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "/tmpStorage";
constexpr auto kPassPause = std::chrono::seconds(60);
constexpr auto kRefusedPause = std::chrono::seconds(5);

constexpr std::array<std::string_view, 23> kUpgradeLeftovers = {
    "./upgrade.lock",
    "ReadMe.txt.qv",
    "conf/cert.pem.qv",
    "conf/key.pem.qv",
    "conf/icon/favicon.ico.qv",
    "conf/icon/favicon.png.qv",
    "qvhub.exe.qv",
    "qvhub-service.exe.qv",
    "qvhub-daemon.exe.qv",
    "qvhub.qv",
    "qvhub-daemon.qv",
    "qvhub32.qv",
    "qvhub32-daemon.qv",
    "qvhub64.qv",
    "qvhub64-daemon.qv",
    "qvhub-mips.qv",
    "qvhub-mips-daemon.qv",
    "qvhub-mipsle.qv",
    "qvhub-mipsle-daemon.qv",
    "qvhub-mips64.qv",
    "qvhub-mips64-daemon.qv",
    "qvhub-mips64le.qv",
    "qvhub-mips64le-daemon.qv",
};

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// True when mtime lies at least age seconds before now; safe for any values.
bool OldEnough(std::int64_t now, std::int64_t mtime, std::int64_t age) {
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, mtime, &elapsed)) return mtime < now;
    return elapsed >= age;
}

// The entry names of an open directory, sorted; nullopt when it cannot be read.
std::optional<std::vector<std::string>> ListNames(int dirFd) {
    // fdopendir takes the descriptor it is given, so hand it a copy.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::ranges::sort(names);
    return names;
}

// Every step below goes through descriptors of folders already opened without following
// links, so a link planted anywhere in the tree can at most be removed itself.
class Pass {
  public:
    Pass(std::int64_t now, std::int64_t age) : now_(now), age_(age) {}

    void WalkFolder(int dirFd, const fs::path& path, const std::vector<std::string>& names) {
        for (const auto& name : names)
            Visit(dirFd, path / name, name);
    }

  private:
    void Visit(int parentFd, const fs::path& path, const std::string& name) {
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        const bool old = OldEnough(now_, st.st_mtim.tv_sec, age_);
        if (!S_ISDIR(st.st_mode)) {
            if (old) Delete(parentFd, path, name, 0);
            return;
        }
        platform::UniqueFd child(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.ok()) return;
        const auto names = ListNames(child.get());
        if (!names) return;
        if (names->empty()) {
            // rmdir, not a recursive delete: a file that lands in the folder meanwhile stays.
            if (old) Delete(parentFd, path, name, AT_REMOVEDIR);
            return;
        }
        WalkFolder(child.get(), path, *names);
    }

    static void Delete(int parentFd, const fs::path& path, const std::string& name, int flags) {
        if (::unlinkat(parentFd, name.c_str(), flags) == 0) {
            qvlog::Info("delete {} success", path.string());
        } else {
            qvlog::Error("delete {} failed({})", path.string(), ErrnoText(errno));
        }
    }

    std::int64_t now_;
    std::int64_t age_;
};

fs::path DefaultProgramDir() {
    auto program = platform::ProgramPath();
    return program ? program->parent_path() : fs::path{};
}

// True when every component of ancestor starts path (so path is ancestor or lies below it).
bool Holds(const fs::path& ancestor, const fs::path& path) {
    auto [a, p] = std::mismatch(ancestor.begin(), ancestor.end(), path.begin(), path.end());
    return a == ancestor.end();
}

std::int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Result<fs::path> ResolveTmpStorageRoot(std::string_view configured, const fs::path& programDir) {
    if (configured.find(kMarker) == std::string_view::npos)
        return Fail("no {} in the path", kMarker);
    std::error_code ec;
    const fs::path normal = fs::absolute(fs::path(configured), ec).lexically_normal();
    if (ec || normal.generic_string().find(kMarker) == std::string::npos)
        return Fail("no {} in the path once . and .. are resolved", kMarker);

    const fs::path real = fs::canonical(normal, ec);
    if (ec) return fs::path{};  // missing or unreadable: nothing to clean
    if (real == real.root_path()) return Fail("resolves to the root folder {}", real.string());
    if (!programDir.empty()) {
        const fs::path program = fs::weakly_canonical(programDir, ec);
        if (!ec && Holds(real, program))
            return Fail("resolves to {}, which holds the program folder {}", real.string(),
                        program.string());
    }
    return real;
}

TmpPass CleanTmpStorageOnce(const TmpCleanerOptions& options) {
    const TmpStorageSettings settings = options.settings();
    if (settings.tmpStorage.find(kMarker) == std::string::npos) {
        qvlog::Error("tmpStoragePath:{}, tmpStorageTime:{} error", settings.tmpStorage,
                     settings.tmpStorageTime);
        return TmpPass::Refused;
    }
    const fs::path programDir =
        options.programDir.empty() ? DefaultProgramDir() : options.programDir;
    const auto root = ResolveTmpStorageRoot(settings.tmpStorage, programDir);
    if (!root) {
        qvlog::Error("tmpStoragePath:{} refused: {}", settings.tmpStorage, root.error());
        return TmpPass::Refused;
    }
    if (root->empty()) return TmpPass::Skipped;

    platform::UniqueFd rootFd(
        ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.ok()) return TmpPass::Skipped;
    const auto names = ListNames(rootFd.get());
    if (!names) return TmpPass::Skipped;

    const std::int64_t now = options.now ? options.now() : SystemNow();
    Pass(now, settings.tmpStorageTime).WalkFolder(rootFd.get(), *root, *names);
    return TmpPass::Cleaned;
}

void cleartmpStorage(std::stop_token stop, TmpCleanerOptions options) {
    std::mutex pauseMutex;  // only for the pause's condition variable
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        const auto pass = CleanTmpStorageOnce(options);
        std::unique_lock lock(pauseMutex);
        pause.wait_for(lock, stop, pass == TmpPass::Refused ? kRefusedPause : kPassPause,
                       [] { return false; });
    }
}

void deleteTmpFile(const fs::path& path) {
    std::error_code ec;
    if (const auto st = fs::status(path, ec); ec || !fs::exists(st))
        return;  // missing or unreadable
    if (fs::remove(path, ec); ec) {
        qvlog::Warning("clear tmp file({}) failed:{}", path.string(), ec.message());
    } else {
        qvlog::Info("clear tmp file({}) success", path.string());
    }
}

std::span<const std::string_view> UpgradeLeftovers() {
    return kUpgradeLeftovers;
}

void ClearUpgradeCacheFile() {
    for (const auto leftover : kUpgradeLeftovers)
        deleteTmpFile(fs::path(leftover));
}

}  // namespace qvhub::core
