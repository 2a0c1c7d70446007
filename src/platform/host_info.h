#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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

// The architecture this program was built for ("amd64", "arm64", "386", "arm").
constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

}  // namespace qvhub::platform
