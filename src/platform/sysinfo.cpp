#include "platform/sysinfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace qvhub::platform {
namespace {

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t from = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > from) out.push_back(line.substr(from, i - from));
    }
    return out;
}

std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

template <class F>
void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

Result<std::string> ReadProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open {}: cannot be read", path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double Percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

Result<CpuTimes> ParseCpuTimes(std::string_view procStat) {
    std::optional<CpuTimes> found;
    ForEachLine(procStat, [&](std::string_view line) {
        if (found) return;
        const auto w = Words(line);
        if (w.size() < 5 || w[0] != "cpu") return;
        CpuTimes t;
        // user nice system idle iowait irq softirq steal (guest times are inside user).
        for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
            const auto v = Number(w[i]);
            if (!v) return;
            t.total += *v;
            if (i == 4 || i == 5) t.idle += *v;
        }
        found = t;
    });
    if (!found) return Fail("/proc/stat: no cpu line");
    return *found;
}

double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after) {
    if (after.total <= before.total || after.idle < before.idle) return 0;
    const auto total = after.total - before.total;
    const auto idle = after.idle - before.idle;
    return idle >= total ? 0.0 : Percent(total - idle, total);
}

Result<MemoryFacts> ParseMeminfo(std::string_view procMeminfo) {
    std::optional<std::uint64_t> total, available, free, buffers, cached;
    ForEachLine(procMeminfo, [&](std::string_view line) {
        const auto w = Words(line);
        if (w.size() < 2) return;
        const auto v = Number(w[1]);
        if (!v) return;
        const std::uint64_t bytes = w.size() >= 3 && w[2] == "kB" ? *v * 1024 : *v;
        if (w[0] == "MemTotal:") total = bytes;
        if (w[0] == "MemAvailable:") available = bytes;
        if (w[0] == "MemFree:") free = bytes;
        if (w[0] == "Buffers:") buffers = bytes;
        if (w[0] == "Cached:") cached = bytes;
    });
    if (!total) return Fail("/proc/meminfo: no MemTotal");
    // Older kernels lack MemAvailable.
    std::uint64_t avail =
        available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    avail = std::min(avail, *total);
    MemoryFacts m;
    m.total = *total;
    m.used = *total - avail;
    m.usedPercent = Percent(m.used, m.total);
    return m;
}

Result<NetTotals> ParseNetDev(std::string_view procNetDev) {
    NetTotals t;
    bool any = false;
    ForEachLine(procNetDev, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const auto w = Words(line.substr(colon + 1));
        if (w.size() < 9) return;
        const auto rx = Number(w[0]);
        const auto tx = Number(w[8]);
        if (!rx || !tx) return;
        t.received += *rx;
        t.sent += *tx;
        any = true;
    });
    if (!any) return Fail("/proc/net/dev: no interface");
    return t;
}

Result<bool> ParseTcpMemoryPastLow(std::string_view procSockstat, std::string_view tcpMem) {
    std::optional<std::uint64_t> pages;
    ForEachLine(procSockstat, [&](std::string_view line) {
        if (!line.starts_with("TCP:")) return;
        const auto w = Words(line.substr(4));
        for (std::size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "mem") pages = Number(w[i + 1]);
    });
    if (!pages) return Fail("/proc/net/sockstat: no TCP memory");
    const auto marks = Words(tcpMem.substr(0, tcpMem.find('\n')));
    const auto low = marks.empty() ? std::nullopt : Number(marks[0]);
    if (!low || *low == 0) return Fail("tcp_mem: no first mark");
    return *pages > *low;
}

Result<bool> TcpMemoryPastLow() {
    auto sockstat = ReadProcFile("/proc/net/sockstat");
    if (!sockstat) return std::unexpected(sockstat.error());
    auto marks = ReadProcFile("/proc/sys/net/ipv4/tcp_mem");
    if (!marks) return std::unexpected(marks.error());
    return ParseTcpMemoryPastLow(*sockstat, *marks);
}

double RatePerSecond(std::uint64_t before, std::uint64_t after, double seconds) {
    if (after < before || seconds <= 0) return 0;
    return static_cast<double>(after - before) / seconds;
}

std::vector<MountEntry> ParseMounts(std::string_view procMounts) {
    auto decode = [](std::string_view field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                const auto oct = field.substr(i + 1, 3);
                if (std::all_of(oct.begin(), oct.end(),
                                [](char c) { return c >= '0' && c <= '7'; })) {
                    out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 +
                                             (oct[2] - '0'));
                    i += 3;
                    continue;
                }
            }
            out += field[i];
        }
        return out;
    };
    std::vector<MountEntry> out;
    ForEachLine(procMounts, [&](std::string_view line) {
        const auto w = Words(line);
        if (w.size() < 3) return;
        out.push_back({decode(w[0]), decode(w[1]), std::string(w[2])});
    });
    return out;
}

bool IsPseudoFileSystem(std::string_view type) {
    static constexpr std::array<std::string_view, 24> kPseudo = {
        "proc",   "sysfs",    "devtmpfs",   "devpts",   "tmpfs",    "ramfs",
        "cgroup", "cgroup2",  "securityfs", "debugfs",  "tracefs",  "pstore",
        "bpf",    "mqueue",   "hugetlbfs",  "configfs", "fusectl",  "binfmt_misc",
        "autofs", "efivarfs", "rpc_pipefs", "nsfs",     "squashfs", "selinuxfs"};
    return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

Result<ProcessFacts> ParseProcessStat(std::string_view procStat, double uptimeSeconds,
                                      long ticksPerSecond, long pageSize) {
    // The command name in parentheses may hold anything; the fields follow the last ')'.
    const auto close = procStat.rfind(')');
    if (close == std::string_view::npos) return Fail("/proc/self/stat: no command name");
    const auto w = Words(procStat.substr(close + 1));
    // w[0] is field 3 (state): utime 14, stime 15, threads 20, start time 22, rss 24.
    if (w.size() < 22 || ticksPerSecond <= 0) return Fail("/proc/self/stat: too few fields");
    const auto utime = Number(w[11]), stime = Number(w[12]), threads = Number(w[17]),
               start = Number(w[19]), rss = Number(w[21]);
    if (!utime || !stime || !threads || !start || !rss)
        return Fail("/proc/self/stat: malformed field");
    ProcessFacts p;
    const double ticks = static_cast<double>(ticksPerSecond);
    const double ran = uptimeSeconds - static_cast<double>(*start) / ticks;
    const double cpu = static_cast<double>(*utime + *stime) / ticks;
    p.cpuPercent = ran > 0 ? 100.0 * cpu / ran : 0.0;
    p.residentBytes = *rss * static_cast<std::uint64_t>(std::max(pageSize, 0L));
    p.threads = static_cast<std::int64_t>(*threads);
    return p;
}

Result<double> ParseUptime(std::string_view procUptime) {
    const auto w = Words(procUptime.substr(0, procUptime.find('\n')));
    if (w.empty()) return Fail("/proc/uptime: empty");
    double v = 0;
    auto [end, ec] = std::from_chars(w[0].data(), w[0].data() + w[0].size(), v);
    if (ec != std::errc() || end != w[0].data() + w[0].size() || v < 0)
        return Fail("/proc/uptime: malformed");
    return v;
}

SystemReaders MachineReaders() {
    SystemReaders r;
    r.os = [] { return GetOsInfo(); };
    r.uptime = []() -> Result<double> {
        auto t = ReadProcFile("/proc/uptime");
        if (!t) return std::unexpected(t.error());
        return ParseUptime(*t);
    };
    r.cpu = []() -> Result<CpuTimes> {
        auto t = ReadProcFile("/proc/stat");
        if (!t) return std::unexpected(t.error());
        return ParseCpuTimes(*t);
    };
    r.memory = []() -> Result<MemoryFacts> {
        auto t = ReadProcFile("/proc/meminfo");
        if (!t) return std::unexpected(t.error());
        return ParseMeminfo(*t);
    };
    r.net = []() -> Result<NetTotals> {
        auto t = ReadProcFile("/proc/net/dev");
        if (!t) return std::unexpected(t.error());
        return ParseNetDev(*t);
    };
    r.disks = []() -> Result<std::vector<DiskUsage>> {
        auto t = ReadProcFile("/proc/self/mounts");
        if (!t) return std::unexpected(t.error());
        std::vector<DiskUsage> out;
        std::set<std::string> seen;
        for (const auto& m : ParseMounts(*t)) {
            if (IsPseudoFileSystem(m.type) || !seen.insert(m.path).second) continue;
            struct statvfs st {};
            // A partition whose usage cannot be read (gone, no medium) is left out.
            if (::statvfs(m.path.c_str(), &st) != 0 || st.f_blocks == 0) continue;
            const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
            DiskUsage d;
            d.path = m.path;
            d.total = st.f_blocks * unit;
            d.used = (st.f_blocks - std::min(st.f_bfree, st.f_blocks)) * unit;
            d.usedPercent = Percent(d.used, d.used + st.f_bavail * unit);
            out.push_back(std::move(d));
        }
        return out;
    };
    r.process = []() -> Result<ProcessFacts> {
        auto up = ReadProcFile("/proc/uptime");
        if (!up) return std::unexpected(up.error());
        auto seconds = ParseUptime(*up);
        if (!seconds) return std::unexpected(seconds.error());
        auto stat = ReadProcFile("/proc/self/stat");
        if (!stat) return std::unexpected(stat.error());
        return ParseProcessStat(*stat, *seconds, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
    };
    return r;
}

// --- the sampler -----------------------------------------------------------------------

SystemSampler::SystemSampler(SystemReaders readers, Clock& clock,
                             std::chrono::milliseconds interval,
                             std::chrono::milliseconds idleAfter)
    : readers_(std::move(readers)), clock_(clock), interval_(interval), idleAfter_(idleAfter) {}

SystemSampler::~SystemSampler() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

SystemSnapshot SystemSampler::Latest(std::chrono::milliseconds wait) {
    std::unique_lock lock(samplerMutex_);
    lastAsked_ = clock_.Steady();
    if (!started_) {
        started_ = true;
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } else if (asleep_) {
        latest_.ready = false;  // measured long ago: wait for a fresh one
        changed_.notify_all();
    }
    changed_.wait_for(lock, wait, [&] { return latest_.ready; });
    return latest_;
}

std::uint64_t SystemSampler::Samples() const {
    std::lock_guard lock(samplerMutex_);
    return samples_;
}

SystemSampler::Counters SystemSampler::ReadCounters() {
    Counters c;
    c.cpu = readers_.cpu ? readers_.cpu() : Fail("no reader");
    c.net = readers_.net ? readers_.net() : Fail("no reader");
    c.at = clock_.Steady();
    return c;
}

SystemSnapshot SystemSampler::Complete(const Counters& before, const Counters& after) {
    SystemSnapshot s;
    if (!os_) os_ = readers_.os ? readers_.os() : Fail("no reader");
    s.os = *os_;
    s.uptime = readers_.uptime ? readers_.uptime() : Fail("no reader");
    if (before.cpu && after.cpu) s.cpuPercent = CpuPercentBetween(*before.cpu, *after.cpu);
    s.memory = readers_.memory ? readers_.memory() : Fail("no reader");
    s.disks = readers_.disks ? readers_.disks() : Fail("no reader");
    if (!after.net) {
        s.net = std::unexpected(after.net.error());
    } else if (before.net) {
        const double seconds = std::chrono::duration<double>(after.at - before.at).count();
        s.sendPerSecond = RatePerSecond(before.net->sent, after.net->sent, seconds);
        s.receivePerSecond = RatePerSecond(before.net->received, after.net->received, seconds);
    }
    s.process = readers_.process ? readers_.process() : Fail("no reader");
    s.takenAt = clock_.Now();
    s.ready = true;
    return s;
}

void SystemSampler::Run(std::stop_token stop) {
    Counters before = ReadCounters();
    while (clock_.SleepFor(interval_, stop)) {
        Counters after = ReadCounters();
        SystemSnapshot s = Complete(before, after);
        before = std::move(after);
        std::unique_lock lock(samplerMutex_);
        latest_ = std::move(s);
        ++samples_;
        changed_.notify_all();
        if (clock_.Steady() - lastAsked_ < idleAfter_) continue;
        // Nobody asked for a while: sleep until someone does, then measure afresh.
        asleep_ = true;
        changed_.wait(lock, stop, [&] { return clock_.Steady() - lastAsked_ < idleAfter_; });
        asleep_ = false;
        if (stop.stop_requested()) return;
        lock.unlock();
        before = ReadCounters();
    }
}

SystemSampler& MachineSampler() {
    static auto* sampler = new SystemSampler(MachineReaders(), SystemClock());
    return *sampler;
}

}  // namespace qvhub::platform
