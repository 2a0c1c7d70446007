#pragma once

// The version check: asks the version service for the newest version, which every page
// shows, and for the digests of the packages the online upgrade may install.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::frame {

// Whether the reported version is newer than the running one.
bool versionProcess(std::string_view running, std::string_view reported);

// SHA-256 (lower-case hex) of the packages of the version last reported; empty until a
// version request carried them. Guarded by `packageDigestsMutex`.
struct PackageDigests {
    std::string windowsZip;    // qvhub-windows-<version>.zip
    std::string linuxTarball;  // the Linux tarball
};
PackageDigests LatestPackageDigests();

// Posts this installation's identity to the version service and keeps its answer.
Status GetQVHubVersion(std::string_view address, std::string_view port, std::string_view uid);

// Resolves the version service and asks it; no error means the latest version, the
// new-version flag and the package digests are fresh.
Status RefreshVersion();

}  // namespace qvhub::frame
