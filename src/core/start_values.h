#pragma once

// Values the service finds once at start and every module may read afterwards: the
// process start, the office token, the host facts, the product's own servers and the
// paths of the program directory. The start sets them once; readers get a copy.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace qvhub::core {

// Unix seconds when the process started; fixed at the first call (the entry calls it
// first thing).
std::int64_t StartupTimeUnix();

// 16 random characters drawn once per process: the token the online office editor must
// present.
const std::string& OfficeFileToken();

// This machine's id: the MD5 (32 lower-case hex digits) of the first network interface's
// hardware address, or of "00:00:00:00:00:00" when the interfaces cannot be listed.
// Computed once, at the first call (the data-centre client's start makes it).
const std::string& MachineID();

struct StartValues {
    // Host facts.
    std::string hostOSType;
    std::string hostPlatform;  // "<platform>|<version>|<build architecture>"
    std::string hostKernelArch;
    // The product's own servers as found at this start.
    std::string defaultDataServerAddr;
    std::string versionServerAddr;
    std::string defaultP2PServerAddr;  // "addr:6999"
    // Start time in UTC+8.
    std::string startupTimeText;
    // The program directory and the settings files beside it.
    std::filesystem::path confDir;
    std::filesystem::path logDir;
    std::filesystem::path configFilePath;
    std::filesystem::path configDBPath;
};

// Set by the settings load at start (guarded by `startValuesMutex`).
void SetStartValues(StartValues values);
StartValues GetStartValues();

// The certificate and key of the HTTPS listeners: conf/cert.pem and conf/key.pem of the
// start's conf folder, else those beside the program. When neither pair exists as files
// the second pair comes back with the error "cert key(<cert> or <key>) is unexist".
struct CertKeyPaths {
    std::string cert;
    std::string key;
    Status status;
};
CertKeyPaths GetCertKeyPath();

}  // namespace qvhub::core
