#include "frame/system_figures.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "core/values.h"

namespace qvhub::frame {
namespace {

std::string Percent(double v) {
    return fmt::format("{:.2f}%", v);
}

std::string Speed(const std::optional<double>& perSecond) {
    if (!perSecond) return "0";
    return core::FormatFileSize(static_cast<std::uint64_t>(*perSecond)) + "/s";
}

// Local time as year-month-day hour:minute:second.
std::string LocalTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return {};
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? buf : "";
}

}  // namespace

SystemFigures FormatFigures(const platform::SystemSnapshot& s) {
    SystemFigures f;
    if (!s.os || !s.uptime) {
        std::printf("host Info error:%s\n",
                    (!s.os ? s.os.error() : s.uptime.error()).message.c_str());
        std::fflush(stdout);
    } else {
        const auto up = static_cast<std::int64_t>(*s.uptime);
        f.host.Platform = s.os->platform;
        f.host.KernelArch = s.os->arch;
        f.host.Uptime = core::FormatDuration(static_cast<int>(up));
        f.host.BootTime = LocalTime(s.takenAt - std::chrono::seconds(up));
        f.host.CpuPercent = Percent(s.cpuPercent.value_or(0));
        if (!s.net) core::qvlog::Error("{}", s.net.error());
        f.host.SendSpeed = Speed(s.net ? s.sendPerSecond : std::nullopt);
        f.host.RecvSpeed = Speed(s.net ? s.receivePerSecond : std::nullopt);
    }
    if (s.memory) {
        f.mem = {core::FormatFileSize(s.memory->total), core::FormatFileSize(s.memory->used),
                 Percent(s.memory->usedPercent)};
    } else {
        core::qvlog::Error("{}", s.memory.error());
    }
    if (s.disks) {
        for (const auto& d : *s.disks)
            f.disks.push_back({d.path, core::FormatFileSize(d.total), core::FormatFileSize(d.used),
                               Percent(d.usedPercent)});
    } else {
        core::qvlog::Error("{}", s.disks.error());
    }
    const platform::ProcessFacts p = s.process ? *s.process : platform::ProcessFacts{};
    f.pid = {Percent(p.cpuPercent), core::FormatFileSize(p.residentBytes),
             fmt::format("{}", p.threads)};
    return f;
}

SystemFigures SysGet() {
    return FormatFigures(platform::MachineSampler().Latest());
}

nlohmann::ordered_json ToJson(const HostInfo& h) {
    return {{"Platform", h.Platform},     {"KernelArch", h.KernelArch}, {"Uptime", h.Uptime},
            {"BootTime", h.BootTime},     {"CpuPercent", h.CpuPercent},
            {"SendSpeed", h.SendSpeed},   {"RecvSpeed", h.RecvSpeed}};
}

nlohmann::ordered_json ToJson(const MemInfo& m) {
    return {{"Total", m.Total}, {"Used", m.Used}, {"UsedPercent", m.UsedPercent}};
}

nlohmann::ordered_json ToJson(const std::vector<DiskInfo>& disks) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : disks)
        out.push_back({{"Path", d.Path},
                       {"Total", d.Total},
                       {"Used", d.Used},
                       {"UsedPercent", d.UsedPercent}});
    return out;
}

nlohmann::ordered_json ToJson(const PidInfo& p) {
    return {{"CpuUsed", p.CpuUsed}, {"MemUsed", p.MemUsed}, {"GoNum", p.GoNum}};
}

const Result<platform::OsInfo>& HostOs() {
    static const Result<platform::OsInfo> os = platform::GetOsInfo();
    return os;
}

}  // namespace qvhub::frame
