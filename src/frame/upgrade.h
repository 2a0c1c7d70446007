#pragma once

// The online upgrade: a package is fetched (or found beside the program), checked, unpacked
// into a staging folder and only then moved over the installation, the replaced files kept
// as "<name>.qv".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::frame {

// A package below this size counts as missing.
inline constexpr std::uint64_t kMinPackageSize = 1048576;

struct DownloadLimits {
    std::chrono::milliseconds timeout{std::chrono::minutes(30)};
    std::uint64_t maxBytes = std::uint64_t(1) << 30;
};

// Fetches url into path. Only a 200 reply within the limits whose body has the SHA-256
// digest sha256 (lower-case hex) is kept; anything else leaves no file at path.
Status downloadFile(const std::string& url, const std::filesystem::path& path,
                    std::string_view sha256, const DownloadLimits& limits = {});

// One unpacked entry, relative to the target, in the order it is moved into place.
struct StagedEntry {
    std::string name;
    bool directory = false;
};

// Whether an entry is kept out of an upgrade (the installation's certificate and key).
bool SkippedEntry(std::string_view name);

// The entry name as a path below the target: "/" and "\" separate, "." and empty parts
// drop out; an absolute name, a drive name or a ".." part is refused.
Result<std::string> ConfinedName(std::string_view name);

// Moves the staged entries over target: an existing file is first renamed to
// "<name>.qv" (not favicon.png, which is replaced in place). Stops at the first error.
Status InstallStaged(const std::filesystem::path& staging, const std::filesystem::path& target,
                     const std::vector<StagedEntry>& entries);

// Unpacks a zip package into a fresh staging folder and installs it over target. Links,
// special files and names leaving the target are refused before anything is installed;
// permission bits are masked to 0777.
Status Unzip(const std::filesystem::path& package, const std::filesystem::path& target,
             const std::filesystem::path& staging);

// The same for a tarball, unpacked by the system's tar program.
Status DeCompress(const std::filesystem::path& tarball, const std::filesystem::path& target,
                  const std::filesystem::path& staging);

}  // namespace qvhub::frame
