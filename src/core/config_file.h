#pragma once

// conf/qvhub.cfg: the JSON form of the live settings, rewritten after every successful
// save and read at start into the defaults. Other installations, backups and the tray
// program read it, so its format is fixed: 24 keys in member order, two-space indentation
// under a two-space prefix, no line break at the end.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/settings_record.h"

namespace qvhub::core {

// Files larger than this are refused as they are, never cut.
inline constexpr std::size_t kConfigFileMaxBytes = std::size_t{64} << 20;

// The exact text of the configuration file for a record.
std::string EncodeConfig(const TotalAllData& settings);

// Where SaveConfig and ReadConfig work; set once at start from the configuration folder.
void SetConfigFilePath(std::filesystem::path file);
std::filesystem::path ConfigFilePath();

enum class SaveOutcome { Written, Locked, Failed };

// Writes `live` to the configuration file (atomically, mode 0600). Refused while
// `LockConfigFile` is on, unless a forced save is pending; the forced save is used up by
// any save. Failures are logged; callers need not look at the outcome. The caller holds
// the settings lock that keeps `live` still.
SaveOutcome SaveConfig(const TotalAllData& live);

// Makes the next SaveConfig write even while the file is locked.
void ForceSaveConfig();

// Reads the configuration file over `defaults`: keys present replace built-in values,
// absent keys keep them, wrong-typed values are skipped and logged, text that is not JSON
// changes nothing. A file that cannot be opened sets ConfigFileMissing().
void ReadConfig(TotalAllData& defaults);

// True when ReadConfig could not open the file.
bool ConfigFileMissing();

// Whether the file is an acceptable configuration (for a restore or an upload).
bool CheckConfig(const std::filesystem::path& file);

// The local web address from conf/qvhub.cfg under the program's folder (a relative path
// when the folder is empty), without loading the settings: "http://127.0.0.1:<port>"
// while HTTP is on, else "https://127.0.0.1:<port>" while HTTPS is on, else "".
std::string GetLoadWebConf(const std::filesystem::path& programDir);

}  // namespace qvhub::core
