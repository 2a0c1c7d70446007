#pragma once

// Network drives: WebDAV storage shown as a folder mnt/<letter> of the program directory
// through an outside mount program (the ini file's program, or the product's own qvdav),
// started detached with an argument vector and found again by its exact command line.
// The drives are the "wcConfig" list of the live settings; `driveLock_` orders every
// change of it. A mount attempt (probe and start) runs outside the lock and commits its
// result under it only when the drive did not change meanwhile (its generation), so a
// slow server never holds up the list or another drive. The watchdog looks every five
// seconds for the process of each switched-on drive and mounts again what has gone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings_record.h"
#include "core/settings_store.h"
#include "core/timings.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::sync {

struct DriveTimings {
    std::chrono::milliseconds watch{5'000};       // the watchdog's sweep
    std::chrono::milliseconds startRetry{1'000};  // after a failed start attempt
    std::chrono::milliseconds startSettle{500};   // a start to its process look-up
    std::chrono::milliseconds probe{5'000};       // each request of the WebDAV probe
    std::vector<core::TimingField> Fields();
};

// A drive operation's answer.
struct DriveAnswer {
    int code = 0;
    std::string message;
};

// The outcome of one mount attempt.
struct MountOutcome {
    std::string status;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    pid_t started = 0;  // the process this attempt started itself
};

// The programs and folders of one installation.
struct DriveLayout {
    std::filesystem::path programDir;  // absolute

    std::filesystem::path IniPath() const;
    std::filesystem::path LogPath(std::string_view name) const;
    std::filesystem::path MountFolder(std::string_view mountPoint) const;
    // The program file's name ("rclone" or "qvdav") and the path to start.
    std::string ProgramFile(std::string_view vender) const;
    std::string ProgramPath(std::string_view vender) const;
};

// The arguments (after the program) the service starts a drive's program with.
std::vector<std::string> MountArguments(const DriveLayout& layout, const core::WCConfig& drive);

// The form rules of a drive's values: the name, the mount point, the server address and
// no control character in anything that reaches the ini file or an argument. Answers
// the refusal text naming the field, empty when the values pass. A stored drive is
// checked without its mount point, which the mount's own check answers.
std::string CheckDriveName(std::string_view name);
std::string CheckDriveValues(const core::WCConfig& drive, std::string_view clearPassword,
                             bool withMountPoint);

// "Z:" form check and the folder's use; (0, "success") or (1, message).
DriveAnswer CheckMountPoint(const DriveLayout& layout, std::string_view mountPoint);

// Whether a folder is a mount point now (/proc/self/mountinfo).
bool IsMountPoint(const std::filesystem::path& folder);
// A mount point whose file system no longer answers (its FUSE program is gone).
bool IsDeadMount(const std::filesystem::path& folder);

class DriveService {
  public:
    DriveService(core::SettingsStore& store, DriveLayout layout, platform::Clock& clock,
                 DriveTimings timings = {});
    ~DriveService();
    DriveService(const DriveService&) = delete;
    DriveService& operator=(const DriveService&) = delete;

    DriveAnswer AddWebdavClient(const std::string& name, const std::string& mountName,
                                const std::string& mountPoint, const std::string& remoteAddr,
                                const std::string& remoteUsername,
                                const std::string& remotePassword, const std::string& vender,
                                const std::string& mode);
    DriveAnswer UpdateWebdavClient(const std::string& name, const std::string& mountName,
                                   const std::string& mountPoint, const std::string& remoteAddr,
                                   const std::string& remoteUsername,
                                   const std::string& remotePassword, const std::string& vender,
                                   const std::string& mode);
    DriveAnswer DeleteWebdavClient(const std::string& name);
    DriveAnswer StartWebdavClient(const std::string& name);
    DriveAnswer StopWebdavClient(const std::string& name);

    // A copy of the list with every password shown as "***".
    core::List<core::WCConfig> List() const;

    // At service start: every status reset, the switched-on drives mounted, then the
    // watchdog runs on the caller's thread until stop (mount attempts end with it too).
    void InitWFS(std::stop_token stop);

    // One mount of a copy of a drive (probe, process look-up, mount-point check, start).
    MountOutcome StartWFS(const core::WCConfig& drive);
    // The drive's process: the first whose program and arguments are exactly those the
    // service starts for it.
    Result<pid_t> FindProcess(const core::WCConfig& drive) const;
    void ForceUmount(std::string_view mountPoint);

    const DriveLayout& Layout() const { return layout_; }

  private:
    struct Runtime {
        std::uint64_t gen = 0;
        bool busy = false;  // a mount attempt is under way
    };

    core::WCConfig* FindLocked(core::TotalAllData& live, std::string_view name);
    Runtime& RuntimeOf(const std::string& name);
    static bool Running(const core::WCConfig& d);
    // Ends a process an outdated attempt started, and releases its folder.
    void Discard(const core::WCConfig& drive, const MountOutcome& outcome);
    void Sweep(bool atStart);
    void Background(const core::WCConfig& drive, std::uint64_t gen, bool atStart);
    void Reap(bool all);

    core::SettingsStore& store_;
    DriveLayout layout_;
    platform::Clock& clock_;
    DriveTimings timings_;

    mutable std::shared_mutex driveLock_;  // the drive list and runtime_
    std::condition_variable_any attemptEnded_;
    std::map<std::string, Runtime, std::less<>> runtime_;
    std::uint64_t nextGen_ = 1;

    std::mutex workersMutex_;  // workers_
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers_;
    std::stop_source stop_;  // ends the waits of mount attempts
};

// The service's drives, made at the first use from the program directory.
DriveService& Drives();

}  // namespace qvhub::sync
