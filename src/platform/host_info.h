#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvhub::platform {

struct NetInterface {
    std::string name;
    std::vector<std::uint8_t> hardwareAddr;  // empty when the interface has none
};

// The host's network interfaces in the kernel's order (lo first on Linux).
Result<std::vector<NetInterface>> ListInterfaces();

struct OsInfo {
    std::string family;    // "linux"
    std::string arch;      // kernel machine, e.g. "x86_64"
    std::string platform;  // distribution id from os-release, e.g. "debian"
    std::string version;   // its VERSION_ID, e.g. "12"; empty when not given
};

Result<OsInfo> GetOsInfo();

}  // namespace qvhub::platform
