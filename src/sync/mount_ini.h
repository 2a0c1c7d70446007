#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qvhub::sync {

// The mount program's configuration, one section per network drive; relative to the
// program directory, which is the working directory of the service.
inline constexpr std::string_view kMountIniFile = "conf/qvmount.ini";

// What the ini file needs of a network drive (fields as the drive record names them).
struct NetworkDrive {
    std::string Name;
    std::string MountType;
    std::string RemoteAddr;
    std::string MountVender;
    std::string RemoteUsername;
    std::string RemotePassword;  // already in obscured form
};

// The file operations log their failures and report nothing, so a caller's own answer
// is never affected; each runs as one step under the file's lock.

// Leaves the file existing and empty (owner-only access).
void InitIniLoad(const std::filesystem::path& file = kMountIniFile);

// Sets the five keys of section [name], adding the section at the end when missing.
void UpdateIniSection(std::string_view name, std::string_view type, std::string_view url,
                      std::string_view vendor, std::string_view user, std::string_view pass,
                      const std::filesystem::path& file = kMountIniFile);

// Adds section [name] with the five keys.
void AddSection(std::string_view name, std::string_view type, std::string_view url,
                std::string_view vendor, std::string_view user, std::string_view pass,
                const std::filesystem::path& file = kMountIniFile);

// Removes section [name]; a missing section is no error.
void DelIniSection(std::string_view name, const std::filesystem::path& file = kMountIniFile);

// Empties the file and writes one section per drive, in list order: the start-time
// rebuild from the settings.
void RebuildMountIni(std::span<const NetworkDrive> drives,
                     const std::filesystem::path& file = kMountIniFile);

// The file's text form, apart from its I/O.
struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;  // in file order
};
Result<std::vector<IniSection>> ParseIni(std::string_view text);
// Lines end in CR LF; values that an ini reader would otherwise trim, cut at a comment
// sign or split over lines are quoted. Fails for a name or value it cannot write.
Result<std::string> FormatIni(const std::vector<IniSection>& sections);

}  // namespace qvhub::sync
