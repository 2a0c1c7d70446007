#pragma once

// Sync tasks: one-way copies of local folders to another store, each driven by a loop of
// its own. This holds the task records, the operations the sync API calls and the start
// of every stored task; the loop and its scan live in sync_scan.cpp.
//
// Locks: `syncMutex_` (the SyncMutex of the settings record) guards the task map and is
// held by the operations and by each loop tick. Every task record has its own `mutex`
// over its runtime fields; it is taken after syncMutex_ or alone, never two at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/settings_record.h"
#include "core/timings.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::sync {

inline constexpr std::string_view kPlaceholderDigest = "f31c9d0e57b2a4866d0e19fb3c7a52d1";
inline constexpr std::string_view kMaskedPassword = "***";
inline constexpr std::int32_t kDefaultScanTime = 60;
inline constexpr std::size_t kComparePassLimit = 5000;

// The loop's intervals ("syncTimings" in conf/service.json, milliseconds).
struct SyncTimings {
    std::chrono::milliseconds tick{1'000};
    std::chrono::milliseconds failWait{30'000};  // after a failed health check
    std::chrono::milliseconds driveReplyWait{3'000};  // cloud drive: after every search
    std::chrono::milliseconds driveBusyWait{10'000};  // cloud drive: more when it is busy
    std::vector<core::TimingField> Fields();
};

// A remote file as a stat answers it.
struct RemoteInfo {
    bool isDir = false;
    std::int64_t modTime = 0;
    std::int64_t size = 0;
};

// The remote store of a task as the scan uses it: the WebDAV client (channel 1), the
// peer sync client (channel 2) or the cloud-drive client (channel 3).
class Remote {
  public:
    virtual ~Remote() = default;
    virtual Result<RemoteInfo> Stat(const std::string& path) = 0;
    virtual Status UploadFile(const std::string& remotePath, const std::string& localPath) = 0;
};

// Makes a task's client: (client, "success") or (nullptr, the reason).
using RemoteMaker = std::function<std::pair<std::shared_ptr<Remote>, std::string>(
    const std::string& addr, const std::string& user, const std::string& digest)>;
// The cloud-drive client; its waits end once cancel is requested.
using DriveMaker = std::function<std::shared_ptr<Remote>(std::stop_token cancel)>;

// The answer of an operation: code 0 success, 1 failure; the text is shown unchanged.
struct Answer {
    int code = 0;
    std::string message;
    bool operator==(const Answer&) const = default;
};

// One entry of a task's file table.
enum FileState : int { fileStateNew = 0, fileStatePending = 1, fileStateSynced = 3 };
struct FileDetail {
    std::string RelativePath;
    std::string Name;
    std::int64_t Size = 0;
    std::int64_t UpdateTime = 0;
    int Flag = fileStateNew;
    std::int64_t MD5Sum = 0;
    std::string LastError;  // the last failed upload's text, logged once per change
};
using FileTable = std::map<std::string, FileDetail>;  // full local path -> entry

// A task: its stored fields and runtime state, shared by its loop and the operations.
class SyncTask {
  public:
    SyncTask(std::uint64_t generation, core::SyncNodeConfig node)
        : generation(generation), node_(std::move(node)) {}

    const std::uint64_t generation;  // a task added again under its name gets a newer one

    // The task as the list and the saves show it (no client handles).
    core::SyncNodeConfig Snapshot() const;
    std::string Status() const;

    mutable std::mutex mutex;  // taskMutex: guards the fields below
    core::SyncNodeConfig node_;
    std::int64_t scanningTotal_ = -1;  // >= 0: the status is the traversal's progress text
    std::shared_ptr<Remote> remote_;
    // Ends the client's waits (the cloud drive's): requested when the client is dropped
    // by an operation, the task goes or the global switch goes off.
    std::stop_source cancel_;
    bool discardTable_ = false;       // start or update: the loop drops its file table
    std::atomic<bool> removed_{false};  // deleted: its loop and scan do nothing more

    void SetStatus(std::string text) {
        node_.Status = std::move(text);
        scanningTotal_ = -1;
    }
    // Under mutex.
    void DropClient() {
        remote_.reset();
        cancel_.request_stop();
    }
};

// Where the sync settings go and what the loops use; tests give their own.
struct SyncEnvironment {
    platform::Clock* clock = nullptr;
    SyncTimings timings;
    RemoteMaker webdavClient;  // channel 1
    RemoteMaker peerClient;    // channel 2
    DriveMaker driveClient;    // channel 3
    // Saves the sync record (settings database and configuration file).
    std::function<Status(const core::SyncConfig&)> saveSync;
    // Saves WiFiFileSyncFlag of the general settings.
    std::function<Status(bool)> saveWiFi;
    // The user-log entry (written under the name "fileSync").
    std::function<void(int level, const std::string& text)> userLog;
};

class SyncService {
  public:
    explicit SyncService(SyncEnvironment env);
    ~SyncService();  // ends every loop
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Takes the stored record: the switches and every task, each reset and its loop
    // started.
    void Init(const core::SyncConfig& stored, bool wifiFlag);

    Answer AddSingleFileSyncTask(const std::string& name, const std::string& localPath,
                                 const std::string& remoteAddr, const std::string& remotePath,
                                 const std::string& remoteUsername,
                                 const std::string& remotePassword, std::int32_t scanTime);
    Answer UpdateSingleFileSyncTask(const std::string& name, const std::string& localPath,
                                    const std::string& remoteAddr, const std::string& remotePath,
                                    const std::string& remoteUsername,
                                    const std::string& remotePassword, std::int32_t scanTime);
    Answer DeleteSingleFileSyncTask(const std::string& name);
    Answer StartSingleFileSyncService(const std::string& name);
    Answer StopSingleFileSyncService(const std::string& name);
    Answer StartGlobalFileSync() { return SetGlobal(true); }
    Answer StopGlobalFileSync() { return SetGlobal(false); }
    Answer StartWiFiFileSync() { return SetWiFi(true); }
    Answer StopWiFiFileSync() { return SetWiFi(false); }

    bool GlobalSwitch() const { return global_.load(); }
    bool WiFiFlag() const { return wifi_.load(); }
    // The task map as the list shows it, read task by task under each task's own lock.
    std::map<std::string, core::SyncNodeConfig> List() const;
    std::shared_ptr<SyncTask> Find(const std::string& name) const;
    // Loops running now (ended ones included until they finish).
    int LiveLoops() const { return liveLoops_.load(); }

  private:
    friend class TaskLoop;

    Answer SetGlobal(bool on);
    Answer SetWiFi(bool on);
    core::SyncConfig Record() const;  // under syncMutex_
    Status SaveLocked();              // under syncMutex_
    void StartLoop(std::shared_ptr<SyncTask> task);
    // Whether the global switch, the Wi-Fi gate and the task's switch let it work.
    bool Active(SyncTask& task) const;
    bool WiFiGateClosed() const;

    SyncEnvironment env_;
    mutable std::mutex syncMutex_;  // SyncMutex: guards tasks_ and nextGeneration_
    std::map<std::string, std::shared_ptr<SyncTask>> tasks_;
    std::uint64_t nextGeneration_ = 1;
    std::atomic<bool> global_{false};
    std::atomic<bool> wifi_{true};
    std::atomic<int> liveLoops_{0};
    std::stop_source stop_;
    struct Loop {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex loopsMutex_;  // guards loops_
    std::vector<Loop> loops_;
};

// The PC is on a Wi-Fi network; nothing in this system changes it.
inline std::atomic<bool> onWiFiNetwork{true};

// The service's sync tasks (set up by the start step "InitFileSync").
SyncService& FileSync();

// "\" to "/", then "//" to "/" in one pass.
std::string NormaliseSyncPath(std::string_view path);

}  // namespace qvhub::sync
