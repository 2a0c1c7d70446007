#include "platform/host_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace qvhub::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return Fail("getifaddrs: {}", std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

    // One entry per interface, ordered by interface index as the kernel lists them.
    std::vector<std::pair<unsigned, NetInterface>> found;
    for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        NetInterface ni{a->ifa_name, {}};
        ni.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        found.emplace_back(static_cast<unsigned>(ll->sll_ifindex), std::move(ni));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<NetInterface> out;
    for (auto& [index, ni] : found)
        out.push_back(std::move(ni));
    return out;
}

Result<OsInfo> GetOsInfo() {
    utsname u{};
    if (::uname(&u) != 0) return Fail("uname: {}", std::strerror(errno));
    OsInfo info{"linux", u.machine, "", ""};
    auto value = [](const std::string& line, std::size_t from) {
        std::string v = line.substr(from);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    };
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("ID=")) info.platform = value(line, 3);
            if (line.starts_with("VERSION_ID=")) info.version = value(line, 11);
        }
        return info;
    }
    return info;
}

}  // namespace qvhub::platform
