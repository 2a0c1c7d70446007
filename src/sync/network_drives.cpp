#include "sync/network_drives.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/log.h"
#include "core/processes.h"
#include "core/service_config.h"
#include "core/start_sequence.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "sync/mount_ini.h"
#include "sync/mount_probe.h"
#include "sync/obscure.h"

extern char** environ;

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;
namespace qvlog = core::qvlog;

constexpr std::string_view kNotMounted = "未挂载";
constexpr std::string_view kNameRule = "名称3-15个字符，只能是数字、大写字母或小写字母";
constexpr std::string_view kMountPointRule = "挂载点错误(应使用类似Z:的挂载点)";

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool HasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Slashes(std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string out;
    for (std::size_t i = 0; i < p.size();) {
        if (p.compare(i, 2, "//") == 0) {
            out += '/';
            i += 2;
        } else {
            out += p[i++];
        }
    }
    return out;
}

std::string_view BaseName(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path;
}

// /proc/self/mountinfo writes blanks and a few other bytes as octal escapes.
std::string UnescapeMountField(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::uint64_t Used(std::uint64_t total, std::uint64_t free) {
    return total > free ? total - free : 0;
}

std::vector<std::string> ExpectedCommandLine(const DriveLayout& layout, const core::WCConfig& d) {
    std::vector<std::string> line{layout.ProgramFile(d.MountVender)};
    auto args = MountArguments(layout, d);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

bool SameCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& want) {
    if (args.size() != want.size() || args.empty()) return false;
    if (BaseName(args.front()) != want.front()) return false;
    return std::equal(args.begin() + 1, args.end(), want.begin() + 1);
}

Result<std::vector<pid_t>> MatchProcesses(const std::vector<platform::ProcessInfo>& processes,
                                          const std::vector<std::string>& want, bool firstOnly) {
    std::vector<pid_t> pids;
    for (const auto& p : processes) {
        if (!SameCommandLine(p.args, want)) continue;
        if (p.pid < 1) return Fail("Pid错误: {}", p.pid);
        pids.push_back(p.pid);
        if (firstOnly) break;
    }
    if (pids.empty()) return Fail("未匹配进程ID");
    return pids;
}

Result<std::vector<pid_t>> DriveProcesses(const DriveLayout& layout, const core::WCConfig& d,
                                          bool firstOnly) {
    auto processes = platform::ListProcesses();
    if (!processes) return Fail("获取进程列表失败: {}", processes.error());
    return MatchProcesses(*processes, ExpectedCommandLine(layout, d), firstOnly);
}

// Runs a short helper program and waits for it; its output is discarded.
Status RunAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail("{}: {}", argv.front(), std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("{} ended with status {}", argv.front(), status);
    return {};
}

}  // namespace

std::vector<core::TimingField> DriveTimings::Fields() {
    return {{"watch", &watch}, {"startRetry", &startRetry}, {"startSettle", &startSettle},
            {"probe", &probe}};
}

fs::path DriveLayout::IniPath() const {
    return Slashes((programDir / kMountIniFile).string());
}

fs::path DriveLayout::LogPath(std::string_view name) const {
    return Slashes((programDir / "log" / (std::string(name) + ".txt")).string());
}

fs::path DriveLayout::MountFolder(std::string_view mountPoint) const {
    return Slashes((programDir / "mnt" / std::string(mountPoint.substr(0, 1))).string());
}

std::string DriveLayout::ProgramFile(std::string_view vender) const {
    return vender == "qvhub" ? "qvdav" : "rclone";
}

std::string DriveLayout::ProgramPath(std::string_view vender) const {
    const auto file = ProgramFile(vender);
    const auto local = Slashes((programDir / file).string());
    if (file == "qvdav" || IsRegularFile(local)) return local;
    // Without one of its own the installation uses the system's.
    if (auto found = platform::LookPath(file)) return *found;
    return local;
}

std::vector<std::string> MountArguments(const DriveLayout& layout, const core::WCConfig& d) {
    const std::string label = d.MountName.empty() ? d.Name : d.MountName;
    const std::string folder = layout.MountFolder(d.MountPoint).string();
    if (layout.ProgramFile(d.MountVender) == "qvdav")
        return {"qvdav", d.RemoteAddr, d.RemoteUsername, d.RemotePassword, folder, label,
                d.MountMode};
    std::vector<std::string> args{"mount",    d.Name + ":/",
                                  folder,     "--volname",
                                  label,      "--config",
                                  layout.IniPath().string(), "--log-file",
                                  layout.LogPath(d.Name).string()};
    if (d.MountMode == "netDisk") args.emplace_back("--network-mode");
    args.emplace_back("--no-check-certificate");
    return args;
}

std::string CheckDriveName(std::string_view name) {
    const bool ok = name.size() >= 3 && name.size() <= 15 &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return IsAsciiLetter(c) || (c >= '0' && c <= '9');
                    });
    return ok ? std::string() : std::string(kNameRule);
}

std::string CheckDriveValues(const core::WCConfig& d, std::string_view clearPassword,
                             bool withMountPoint) {
    if (auto why = CheckDriveName(d.Name); !why.empty()) return why;
    if (withMountPoint &&
        (d.MountPoint.size() != 2 || d.MountPoint[1] != ':' || !IsAsciiLetter(d.MountPoint[0])))
        return "mountPoint must be one letter and a colon, like Z:";
    const std::string_view addr = d.RemoteAddr;
    const auto rest = addr.starts_with("http://")    ? addr.substr(7)
                      : addr.starts_with("https://") ? addr.substr(8)
                                                     : std::string_view();
    if (rest.empty() || rest.front() == '/')
        return "remoteAddr must be an http:// or https:// address";
    const std::pair<const char*, std::string_view> fields[] = {
        {"mountName", d.MountName},           {"remoteAddr", d.RemoteAddr},
        {"remoteUsername", d.RemoteUsername}, {"remotePassword", clearPassword},
        {"mountVender", d.MountVender},       {"mountMode", d.MountMode}};
    for (const auto& [field, value] : fields)
        if (HasControl(value)) return fmt::format("{} holds a control character", field);
    return {};
}

bool IsMountPoint(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string want = folder.lexically_normal().string();
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options ...
        std::string_view rest(line);
        for (int field = 0; field < 4; ++field) {
            const auto blank = rest.find(' ');
            if (blank == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(blank + 1);
        }
        if (UnescapeMountField(rest.substr(0, rest.find(' '))) == want) return true;
    }
    return false;
}

bool IsDeadMount(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN && IsMountPoint(folder);
}

DriveAnswer CheckMountPoint(const DriveLayout& layout, std::string_view mountPoint) {
    if (mountPoint.size() != 2 || mountPoint[1] != ':' || !IsAsciiLetter(mountPoint[0]))
        return {1, std::string(kMountPointRule)};
    const auto folder = layout.MountFolder(mountPoint);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {1, fmt::format("{}: {}", folder.string(), ec.message())};
    const bool empty = fs::is_empty(folder, ec);
    if (IsMountPoint(folder) || ec || !empty)
        return {1, std::string(mountPoint) + " 挂载点已存在"};
    return {0, "success"};
}

// --- DriveService -------------------------------------------------------------------

DriveService::DriveService(core::SettingsStore& store, DriveLayout layout, platform::Clock& clock,
                           DriveTimings timings)
    : store_(store), layout_(std::move(layout)), clock_(clock), timings_(timings) {}

DriveService::~DriveService() {
    stop_.request_stop();
    Reap(true);
}

bool DriveService::Running(const core::WCConfig& d) {
    return d.Switch && d.Status.find("成功") != std::string::npos;
}

core::WCConfig* DriveService::FindLocked(core::TotalAllData& live, std::string_view name) {
    for (auto& d : live.WCConfig)
        if (d.Name == name) return &d;
    return nullptr;
}

DriveService::Runtime& DriveService::RuntimeOf(const std::string& name) {
    auto it = runtime_.find(name);
    if (it == runtime_.end()) it = runtime_.emplace(name, Runtime{nextGen_++, false}).first;
    return it->second;
}

core::List<core::WCConfig> DriveService::List() const {
    std::shared_lock lock(driveLock_);
    auto list = store_.Get(&core::TotalAllData::WCConfig);
    for (auto& d : list)
        d.RemotePassword = "***";
    return list;
}

Result<pid_t> DriveService::FindProcess(const core::WCConfig& drive) const {
    auto pids = DriveProcesses(layout_, drive, true);
    if (!pids) return std::unexpected(pids.error());
    return pids->front();
}

void DriveService::ForceUmount(std::string_view mountPoint) {
    qvlog::Info("force umount {}", mountPoint);
    if (mountPoint.size() != 2 || mountPoint[1] != ':' || !IsAsciiLetter(mountPoint[0])) return;
    const auto folder = layout_.MountFolder(mountPoint);
    if (!IsMountPoint(folder)) return;
    if (auto s = RunAndWait({"fusermount3", "-uz", folder.string()}); !s)
        qvlog::Warning("force umount {}: {}", folder.string(), s.error());
}

MountOutcome DriveService::StartWFS(const core::WCConfig& d) {
    const auto file = layout_.ProgramFile(d.MountVender);
    const auto program = layout_.ProgramPath(d.MountVender);
    const std::string label = d.MountName.empty() ? d.Name : d.MountName;
    // A hand-edited record is held to the rules an added one passed.
    if (auto why = CheckDriveValues(d, d.RemotePassword, false); !why.empty()) {
        qvlog::Error("mount {}: {}", d.Name, why);
        return {fmt::format("挂载失败(err:{})", why)};
    }
    if (!IsRegularFile(program)) {
        qvlog::Error("可执行程序:{} 不存在", program);
        return {fmt::format("可执行程序:{} 不存在", program)};
    }
    auto clear = DecryptKey(d.RemotePassword);
    if (!clear) return {fmt::format("挂载失败(err:Reveal failed: {})", clear.error())};

    DavClient client(d.RemoteAddr, d.RemoteUsername, *clear, timings_.probe);
    qvlog::Info("start wfs {}", d.Name);
    if (auto s = client.Mount(); !s) {
        qvlog::Error("mount error:{}", s.error());
        return {fmt::format("mount error:{}", s.error())};
    }
    MountOutcome out;
    if (auto space = client.GetSpace()) {
        out.total = space->total;
        out.free = space->free;
    } else {
        qvlog::Warning("get volume error:{}", space.error());
    }
    if (auto pid = FindProcess(d)) {
        qvlog::Info("已挂载成功({}) {} {} {} {} {} {} {}", *pid, d.Name, program, d.RemoteAddr,
                    d.RemoteUsername, d.MountMode, d.MountPoint, label);
        out.status = fmt::format("已挂载成功(pid:{})", *pid);
        return out;
    }
    // A mount program killed outright leaves its mount behind with no one serving it.
    if (IsDeadMount(layout_.MountFolder(d.MountPoint))) ForceUmount(d.MountPoint);
    if (const auto check = CheckMountPoint(layout_, d.MountPoint); check.code != 0) {
        qvlog::Error("check mount err: {}", check.message);
        return {fmt::format("check mount err:{}", check.message)};
    }
    qvlog::Info("startService {} {} {} {} {} {} {}", d.Name, program, d.RemoteAddr,
                d.RemoteUsername, d.MountMode, d.MountPoint, label);
    const auto args = MountArguments(layout_, d);
    const auto stop = stop_.get_token();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Never logged: the second program's arguments hold the obscured password.
        if (auto started = platform::SpawnDetached(program, args); !started) {
            qvlog::Error("start {} failed {}", program, started.error());
            out.status = fmt::format("挂载失败(err:{})", started.error());
        } else {
            // A program that ends at once (a refused mount) is not taken for a mount.
            (void)clock_.SleepFor(timings_.startSettle, stop);
            if (auto pid = FindProcess(d)) {
                qvlog::Info("start mount({}) {} success", attempt, program);
                out.status = fmt::format("挂载成功(pid:{})", *pid);
                out.started = *pid;
                return out;
            } else {
                qvlog::Error("start mount({}) {} failed {}", attempt, program, pid.error());
                out.status = fmt::format("挂载失败(err:{})", pid.error());
            }
        }
        if (!clock_.SleepFor(timings_.startRetry, stop)) break;
    }
    return out;
}

void DriveService::Discard(const core::WCConfig& drive, const MountOutcome& outcome) {
    if (outcome.started <= 0) return;
    qvlog::Info("drive {} changed during its mount: ending process {}", drive.Name,
                outcome.started);
    if (auto s = core::KillQvdavProcess(outcome.started); !s)
        qvlog::Error("终止进程{}时出错: {}", outcome.started, s.error());
    ForceUmount(drive.MountPoint);
}

DriveAnswer DriveService::AddWebdavClient(const std::string& name, const std::string& mountName,
                                          const std::string& mountPoint,
                                          const std::string& remoteAddr,
                                          const std::string& remoteUsername,
                                          const std::string& remotePassword,
                                          const std::string& vender, const std::string& mode) {
    qvlog::Info("name:{}, {}, {}, {}, {}, {}, {}", name, mountPoint, remoteAddr, remoteUsername,
                "***", vender, mode);
    std::unique_lock lock(driveLock_);
    const bool taken = store_.Read([&](const core::TotalAllData& live) {
        return std::any_of(live.WCConfig.begin(), live.WCConfig.end(),
                           [&](const core::WCConfig& d) { return d.Name == name; });
    });
    if (taken) return {1, name + "已存在"};
    auto obscured = EncryptKey(remotePassword);
    if (!obscured) return {1, obscured.error().message};
    core::WCConfig d;
    d.Name = name;
    d.MountName = mountName;
    d.MountPoint = mountPoint;
    d.RemoteAddr = remoteAddr;
    d.RemoteUsername = remoteUsername;
    d.RemotePassword = *obscured;
    d.MountType = "webdav";
    d.MountVender = vender;
    d.MountMode = mode;
    d.CacheMode = "full";
    d.Status = std::string(kNotMounted);
    auto added = store_.Add(&core::TotalAllData::WCConfig, d);
    if (!added) {
        qvlog::Error("{} error:{}", name, added.error());
        return {1, added.error().message};
    }
    RuntimeOf(name).gen = nextGen_++;
    UpdateIniSection(name, "webdav", remoteAddr, "qvhub", remoteUsername, *obscured,
                     layout_.IniPath());
    return {0, "新增成功"};
}

DriveAnswer DriveService::UpdateWebdavClient(const std::string& name, const std::string& mountName,
                                             const std::string& mountPoint,
                                             const std::string& remoteAddr,
                                             const std::string& remoteUsername,
                                             const std::string& remotePassword,
                                             const std::string& vender, const std::string& mode) {
    qvlog::Info("name:{}, {}, {}, {}, {}, {}, {}", name, mountPoint, remoteAddr, remoteUsername,
                "***", vender, mode);
    std::unique_lock lock(driveLock_);
    const auto current = store_.Find(&core::TotalAllData::WCConfig, name);
    if (!current) return {1, name + "不存在"};
    if (Running(*current)) return {1, "请先停止服务"};
    std::string obscured = current->RemotePassword;
    if (!remotePassword.empty() && remotePassword != "***") {
        auto fresh = EncryptKey(remotePassword);
        if (!fresh) return {1, fresh.error().message};
        obscured = *fresh;
    }
    auto s = store_.UpdateElement(&core::TotalAllData::WCConfig, name, [&](core::WCConfig& d) {
        d.MountName = mountName;
        d.MountPoint = mountPoint;
        d.RemoteAddr = remoteAddr;
        d.MountVender = vender;
        d.MountMode = mode;
        d.RemoteUsername = remoteUsername;
        d.ForceExit = false;
        d.RemotePassword = obscured;
    });
    if (!s) {
        qvlog::Error("{} error:{}", name, s.error());
        return {1, s.error().message};
    }
    RuntimeOf(name).gen = nextGen_++;  // an attempt under way used the old values
    UpdateIniSection(name, "webdav", remoteAddr, "qvhub", remoteUsername, obscured,
                     layout_.IniPath());
    return {0, "更新成功"};
}

DriveAnswer DriveService::DeleteWebdavClient(const std::string& name) {
    qvlog::Info("name:{}", name);
    std::unique_lock lock(driveLock_);
    const auto current = store_.Find(&core::TotalAllData::WCConfig, name);
    if (!current) return {1, name + "不存在"};
    if (Running(*current)) return {1, "请先停止服务"};
    if (auto s = store_.Remove(&core::TotalAllData::WCConfig, name); !s) {
        qvlog::Error("{} error:{}", name, s.error());
        return {1, s.error().message};
    }
    RuntimeOf(name).gen = nextGen_++;
    DelIniSection(name, layout_.IniPath());
    return {0, "删除成功"};
}

DriveAnswer DriveService::StartWebdavClient(const std::string& name) {
    std::unique_lock lock(driveLock_);
    auto& rt = RuntimeOf(name);
    // One attempt per drive at a time: a start waits for the watchdog's.
    attemptEnded_.wait(lock, [&] { return !rt.busy; });
    const auto current = store_.Find(&core::TotalAllData::WCConfig, name);
    if (!current) return {1, name + "不存在"};
    if (Running(*current)) return {1, "请先停止服务"};
    rt.busy = true;
    const auto gen = rt.gen;
    lock.unlock();

    qvlog::Info("mount wfs {}", name);
    const auto out = StartWFS(*current);

    lock.lock();
    rt.busy = false;
    attemptEnded_.notify_all();
    if (rt.gen != gen || !store_.Find(&core::TotalAllData::WCConfig, name)) {
        lock.unlock();
        Discard(*current, out);
        return {1, "挂载失败(err:the drive changed while it was being mounted)"};
    }
    DriveAnswer answer{0, "启动成功"};
    if (out.status.find("挂载成功") != std::string::npos) {
        auto s = store_.UpdateElement(&core::TotalAllData::WCConfig, name,
                                      [](core::WCConfig& d) { d.Switch = true; });
        if (!s) qvlog::Error("{} error:{}", name, s.error());
    } else {
        answer = {1, out.status};
    }
    store_.Mutate([&](core::TotalAllData& live) {
        if (auto* d = FindLocked(live, name)) {
            d->Status = out.status;
            d->TotalVolume = out.total;
            d->UserVolume = Used(out.total, out.free);
        }
    });
    return answer;
}

DriveAnswer DriveService::StopWebdavClient(const std::string& name) {
    qvlog::Info("name:{}", name);
    std::unique_lock lock(driveLock_);
    const auto current = store_.Find(&core::TotalAllData::WCConfig, name);
    if (!current) return {1, name + "不存在"};
    if (!current->Switch) return {1, "服务已停止"};
    RuntimeOf(name).gen = nextGen_++;  // an attempt under way ends what it started

    auto save = [&]() -> Status {
        auto s = store_.UpdateElement(&core::TotalAllData::WCConfig, name, [](core::WCConfig& d) {
            d.Status = std::string(kNotMounted);
            d.Switch = false;
            d.ForceExit = true;
        });
        if (!s) qvlog::Error("{} error:{}", name, s.error());
        return s;
    };
    auto pids = DriveProcesses(layout_, *current, false);
    if (!pids) {
        qvlog::Error("获取 pid failed {}", pids.error());
        ForceUmount(current->MountPoint);
        if (auto s = save(); !s) return {1, s.error().message};
        return {0, fmt::format("已经停止:{}", pids.error())};
    }
    for (const pid_t pid : *pids) {
        if (auto s = core::KillQvdavProcess(pid); !s) {
            const auto text = fmt::format("终止进程{}时出错: {}", pid, s.error());
            qvlog::Error("{}", text);
            return {1, text};
        }
        qvlog::Info("进程{}终止成功", pid);
    }
    ForceUmount(current->MountPoint);
    if (auto s = save(); !s) return {1, s.error().message};
    return {0, "停止成功"};
}

void DriveService::Reap(bool all) {
    std::lock_guard lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void DriveService::Sweep(bool atStart) {
    std::vector<std::pair<core::WCConfig, std::uint64_t>> due;
    {
        std::unique_lock lock(driveLock_);
        const auto drives = store_.Get(&core::TotalAllData::WCConfig);
        std::optional<std::vector<platform::ProcessInfo>> processes;
        if (!atStart) {
            auto listed = platform::ListProcesses();
            if (!listed) {
                qvlog::Error("获取进程列表失败: {}", listed.error());
                return;
            }
            processes = std::move(*listed);
        }
        for (const auto& d : drives) {
            if (!d.Switch) continue;
            auto& rt = RuntimeOf(d.Name);
            if (rt.busy) continue;
            // A drive whose process runs is left alone.
            if (processes && MatchProcesses(*processes, ExpectedCommandLine(layout_, d), true))
                continue;
            rt.busy = true;
            due.emplace_back(d, rt.gen);
        }
    }
    std::lock_guard lock(workersMutex_);
    for (auto& [drive, gen] : due) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{
            std::jthread([this, drive = std::move(drive), gen = gen, atStart, done] {
                Background(drive, gen, atStart);
                done->store(true);
            }),
            done});
    }
}

void DriveService::Background(const core::WCConfig& drive, std::uint64_t gen, bool atStart) {
    if (atStart)
        qvlog::Info("init mount wfs {}", drive.Name);
    else
        qvlog::Info("auto mount wfs {}", drive.Name);
    const auto out = StartWFS(drive);
    std::unique_lock lock(driveLock_);
    auto& rt = RuntimeOf(drive.Name);
    rt.busy = false;
    attemptEnded_.notify_all();
    const bool current = rt.gen == gen && store_.Read([&](const core::TotalAllData& live) {
        return std::any_of(live.WCConfig.begin(), live.WCConfig.end(),
                           [&](const core::WCConfig& d) { return d.Name == drive.Name && d.Switch; });
    });
    if (!current) {
        lock.unlock();
        Discard(drive, out);
        return;
    }
    store_.Mutate([&](core::TotalAllData& live) {
        if (auto* d = FindLocked(live, drive.Name)) {
            d->Status = out.status;
            d->TotalVolume = out.total;
            d->UserVolume = Used(out.total, out.free);
        }
    });
}

void DriveService::InitWFS(std::stop_token stop) {
    std::stop_callback forward(stop, [this] { stop_.request_stop(); });
    qvlog::Info("check system success");
    {
        std::unique_lock lock(driveLock_);
        store_.Mutate([](core::TotalAllData& live) {
            for (auto& d : live.WCConfig) {
                d.Status = std::string(kNotMounted);
                d.ForceExit = false;
            }
        });
    }
    Sweep(true);
    while (clock_.SleepFor(timings_.watch, stop)) {
        Reap(false);
        Sweep(false);
    }
    Reap(true);
}

DriveService& Drives() {
    static DriveService service = [] {
        DriveTimings timings;
        const auto fields = timings.Fields();
        for (const auto& skipped :
             core::ApplyTimingOverrides(*core::GetServiceConfig(), "driveTimings", fields))
            qvlog::Warning("conf/service.json {}", skipped);
        DriveLayout layout;
        if (auto exe = platform::ProgramPath())
            layout.programDir = exe->parent_path();
        else
            layout.programDir = fs::current_path();
        return DriveService(core::Settings(), std::move(layout), platform::SystemClock(), timings);
    }();
    return service;
}

namespace {

void InitWFSStep(std::stop_token stop) {
    Drives().InitWFS(stop);
}

const core::StartStepRegistrar kInitWFS{"InitWFS", &InitWFSStep};

}  // namespace

}  // namespace qvhub::sync
