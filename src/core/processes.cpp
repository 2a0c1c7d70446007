#include "core/processes.h"

#include <fmt/ranges.h>
#include <unistd.h>

#include "core/log.h"
#include "core/values.h"
#include "platform/disk.h"
#include "platform/process.h"

namespace qvhub::core {
namespace {

std::string_view BaseName(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return path;
}

// Program names are compared without folder and without a ".exe" ending.
std::string_view ProgramName(std::string_view path) {
    auto name = BaseName(path);
    if (name.size() > 4 && name.ends_with(".exe")) name.remove_suffix(4);
    return name;
}

}  // namespace

std::string GetWindowsSize(const std::string& path) {
    if (path == "/") {
        qvlog::Info("path:{}", path);
        return "NA";
    }
    auto space = platform::GetDiskSpace(path);
    if (!space) return "NA";
    qvlog::Info("Available  {}", FormatFileSize(space->available));
    qvlog::Info("Total      {}", FormatFileSize(space->total));
    qvlog::Info("Free       {}", FormatFileSize(space->free));
    return "free:" + FormatFileSize(space->free) + "(total:" + FormatFileSize(space->total) + ")";
}

bool CheckOsIsAdmin() {
    return platform::IsAdmin();
}

bool CommandLineMatches(const std::vector<std::string>& args, std::string_view program,
                        const std::vector<std::string_view>& words) {
    const auto name = ProgramName(program);
    if (name.empty() || args.empty() || ProgramName(args.front()) != name) return false;
    const auto line = fmt::format("{}", fmt::join(args, " "));
    for (auto w : words)
        if (line.find(w) == std::string::npos) return false;
    return true;
}

Result<std::vector<pid_t>> GetMountAllPids(const std::string& program, const std::string& w1,
                                           const std::string& w2, const std::string& w3,
                                           const std::string& w4, bool firstOnly) {
    auto processes = platform::ListProcesses();
    if (!processes) return Fail("获取进程列表失败: {}", processes.error());
    std::vector<std::string_view> words{w1, w2, w3, w4};
    if (ProgramName(program) == "rclone") words.resize(2);
    std::vector<pid_t> pids;
    for (const auto& p : *processes) {
        if (!CommandLineMatches(p.args, program, words)) continue;
        if (p.pid < 1) return Fail("Pid错误: {}", p.pid);
        pids.push_back(p.pid);
        if (firstOnly) break;
    }
    if (pids.empty()) return Fail("未匹配进程ID");
    return pids;
}

Result<pid_t> GetMountPid(const std::string& program, const std::string& w1, const std::string& w2,
                          const std::string& w3, const std::string& w4) {
    auto pids = GetMountAllPids(program, w1, w2, w3, w4, true);
    if (!pids) return std::unexpected(pids.error());
    return pids->front();
}

bool IsExeRuning(const std::string& program) {
    // Every match counts, not only the first: a second instance with a lower pid than
    // the running one (after the pids wrapped) must still see it.
    auto pids = GetMountAllPids(program, "", "", "", "", false);
    if (!pids) return false;
    const pid_t self = ::getpid();
    for (pid_t pid : *pids)
        if (pid != self) return true;
    return false;
}

Status KillQvdavProcess(pid_t pid) {
    auto ended = platform::EndProcess(pid);
    if (ended) return {};
    if (!ended.error().opened) return Fail("无法获取进程: {}", ended.error().message);
    return Fail("终止进程失败: {}", ended.error().message);
}

Result<ProcessHandle> RunExternalCommand(const std::string& program,
                                         const std::vector<std::string>& args) {
    if (CheckOsIsAdmin()) return RunExternalCommandBySystem(program, args);
    return RunExternalCommandByExe(program, args);
}

Result<ProcessHandle> RunExternalCommandByExe(const std::string& program,
                                              const std::vector<std::string>& args) {
    qvlog::Info("run prom1: {} [{}]", program, fmt::join(args, " "));
    auto pid = platform::SpawnDetached(program, args);
    if (!pid) return std::unexpected(pid.error());
    return ProcessHandle{*pid};
}

Result<ProcessHandle> RunExternalCommandBySystem(const std::string& program,
                                                 const std::vector<std::string>& args) {
    qvlog::Info("run prom2({}) [{}]", program, fmt::join(args, " "));
    auto pid = platform::SpawnDetached(program, args);
    if (!pid) return std::unexpected(pid.error());
    qvlog::Info("started {} directly with administrator rights, pid {}", program, *pid);
    return ProcessHandle{*pid};
}

}  // namespace qvhub::core
