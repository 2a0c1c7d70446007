#pragma once

// The figures of the home page as texts, from the machine sampler's latest sample.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sysinfo.h"

namespace qvhub::frame {

struct HostInfo {
    std::string Platform, KernelArch, Uptime, BootTime, CpuPercent, SendSpeed, RecvSpeed;
};
struct MemInfo {
    std::string Total, Used, UsedPercent;
};
struct DiskInfo {
    std::string Path, Total, Used, UsedPercent;
};
struct PidInfo {
    std::string CpuUsed, MemUsed, GoNum;
};

struct SystemFigures {
    HostInfo host;
    MemInfo mem;
    std::vector<DiskInfo> disks;
    PidInfo pid;
};

// The texts of one sample; a figure that could not be read is empty (its error goes to
// the service log, the host information's to standard output).
SystemFigures FormatFigures(const platform::SystemSnapshot& sample);

// The latest figures of this machine; waits for the first sample after an idle time.
SystemFigures SysGet();

nlohmann::ordered_json ToJson(const HostInfo& h);
nlohmann::ordered_json ToJson(const MemInfo& m);
nlohmann::ordered_json ToJson(const std::vector<DiskInfo>& disks);
nlohmann::ordered_json ToJson(const PidInfo& p);

// The machine's operating system, read once.
const Result<platform::OsInfo>& HostOs();

}  // namespace qvhub::frame
