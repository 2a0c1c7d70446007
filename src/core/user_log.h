#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/error.h"

namespace qvhub::core::userlog {

// One entry of the user operation log; the field names are the file's keys.
struct LogData {
    int Level = 0;          // 1 info, 2 warning, 3 error
    std::int64_t Time = 0;  // Unix seconds
    std::string Username;
    std::string Content;

    bool operator==(const LogData&) const = default;
};

inline constexpr std::size_t kMaxEntries = 100000;
// The most the load reads; a save never writes more, so every saved log loads again.
inline constexpr std::size_t kMaxFileBytes = 40960000;
inline constexpr std::string_view kFileName = "userlog.data";
// An entry's text is cut past this many bytes (with a mark): texts carry clients' values.
inline constexpr std::size_t kMaxContentBytes = 8192;

struct Page {
    std::vector<LogData> entries;  // newest first
    std::size_t total = 0;
};

// The list of entries, oldest first, with its file. Every member is safe to call from
// any thread: one reader-writer lock guards the list, the change mark and the file name.
class UserLog {
  public:
    UserLog() = default;
    explicit UserLog(std::filesystem::path file) : file_(std::move(file)) {}

    // Where Load reads and Save writes; empty means nowhere yet.
    void SetFile(std::filesystem::path file);

    // Appends an entry, or folds a text repeated in a row into the newest entry with a
    // count; texts are kept on one line and the user name cut. When the list is full the
    // oldest entries go, so no one is ever kept from signing in or changing settings.
    Status Add(int level, std::int64_t time, std::string_view username, std::string_view text);

    // One page of the list, newest first; pages count from 1, below 2 is the first.
    Page Get(std::int64_t page, std::int64_t pageSize) const;

    // Reads the file. Entries made before the load stay, after the loaded ones. A file
    // that cannot be used is moved aside rather than overwritten by the next save.
    void Load();

    // Drops entries older than cutoff (never the newest) and saves when anything changed.
    Status Purge(std::int64_t cutoff);

    // Writes the file when the list changed since the last successful save.
    Status Save();

    std::size_t Size() const;

  private:
    Status AddLocked(LogData entry, std::size_t entrySize);  // userLogMutex_ held
    void DropOldestLocked();                                 // userLogMutex_ held
    void MoveAside(const std::filesystem::path& file, const std::string& why);

    mutable std::shared_mutex userLogMutex_;  // guards everything below but saveMutex_
    std::filesystem::path file_;
    std::deque<LogData> list_;
    std::deque<std::size_t> sizes_;  // encoded size of each entry
    std::size_t encodedSize_ = 2;    // of the whole list as the file holds it
    bool changed_ = false;
    bool keepFile_ = false;        // the file could not be moved aside: never replace it
    std::mutex userLogSaveMutex_;  // one save at a time; taken before userLogMutex_
};

// Runs the purge every interval until destroyed: each pass reads the days kept, waits,
// then drops what is older than that many days before the pass began and saves.
class PurgeTask {
  public:
    PurgeTask(UserLog& log, std::function<int()> daysKept,
              std::chrono::milliseconds interval = std::chrono::seconds(30));
    ~PurgeTask();  // stops the loop and saves what is still unsaved
    PurgeTask(const PurgeTask&) = delete;
    PurgeTask& operator=(const PurgeTask&) = delete;

  private:
    UserLog& log_;
    std::jthread thread_;
};

// The process-wide log.
UserLog& ServiceUserLog();

// Writes the text to the service log at the level (0 debug, 1 info, 2 warning,
// 3 error) under the caller's place and, for levels 1 to 3, adds it to the user log.
void SendUserLogText(int level, std::string_view username, const std::source_location& where,
                     std::string text);

template <class... Args>
void SendUserLog(int level, std::string_view username,
                 qvlog::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    SendUserLogText(level, username, f.where,
                    qvlog::FormatLogged(f.format, std::forward<Args>(args)...));
}

Page GetUserLog(std::int64_t page, std::int64_t pageSize);

// Loads confDir/userlog.data into the process-wide log and starts its purge task, which
// asks daysKept for the days to keep on every pass. Called once at start.
void LoadUserLogDB(const std::filesystem::path& confDir, std::function<int()> daysKept);

// Before an early end of the process: reads confDir/userlog.data when the start has not
// yet (entries made so far stay after the loaded ones) and saves the log.
void SaveUserLogBeforeExit(const std::filesystem::path& confDir);

// Ends the purge task started by LoadUserLogDB, saving what is unsaved.
void StopUserLogTask();

}  // namespace qvhub::core::userlog
