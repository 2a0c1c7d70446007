#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::core {

// The two general settings the cleaner reads, fresh on every pass.
struct TmpStorageSettings {
    std::string tmpStorage;           // the temporary-storage folder
    std::int64_t tmpStorageTime = 0;  // age in seconds after which an entry goes
};

struct TmpCleanerOptions {
    // Reads TmpStorage and TmpStorageTime from the live settings.
    std::function<TmpStorageSettings()> settings;
    // Unix seconds; the system clock when empty.
    std::function<std::int64_t()> now;
    // Never cleaned, nor any folder that holds it; the program's own folder when empty.
    std::filesystem::path programDir;
};

// What a pass found, so the loop knows how long to wait before the next one.
enum class TmpPass {
    Cleaned,  // the folder was walked
    Skipped,  // no such folder (or not a folder): try again after the usual pause
    Refused,  // the setting names no temporary-storage folder: log and retry soon
};

// The real folder to clean for a configured path, or why it must not be cleaned: the text
// must hold "/tmpStorage" even after "." and ".." are resolved, and the resolved folder
// must be neither "/" nor the program's folder nor one of its ancestors. A folder that
// does not exist answers an empty path.
Result<std::filesystem::path> ResolveTmpStorageRoot(std::string_view configured,
                                                    const std::filesystem::path& programDir);

// One pass of the cleaner: deletes the files and empty folders below the temporary-storage
// folder whose modification time is at least TmpStorageTime seconds old. Symbolic links
// are never followed; an old link is removed as a link.
TmpPass CleanTmpStorageOnce(const TmpCleanerOptions& options);

// The cleaner task: a pass every 60 seconds (5 seconds after a refused setting) until
// stop is requested.
void cleartmpStorage(std::stop_token stop, TmpCleanerOptions options);

// Deletes the file at path when it exists, with a record of the outcome.
void deleteTmpFile(const std::filesystem::path& path);

// The leftovers of an online upgrade, relative to the working directory, in the order
// they are removed.
std::span<const std::string_view> UpgradeLeftovers();

// Removes every upgrade leftover that exists.
void ClearUpgradeCacheFile();

}  // namespace qvhub::core
