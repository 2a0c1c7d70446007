#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/unique_fd.h"

namespace qvhub::platform {
namespace {

std::string Errno(int err = errno) {
    return std::strerror(err);
}

bool ParsePid(std::string_view text, pid_t& pid) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}


// What the helper processes of SpawnDetached report through the pipe.
struct SpawnReport {
    char kind;  // 'p': the program's pid, 'e': errno of a failed step
    int value;
};

[[noreturn]] void ReportAndExit(int fd, char kind, int value) {
    SpawnReport r{kind, value};
    [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
    ::_exit(127);
}

// Closes every descriptor from first up except keep; async-signal-safe.
void CloseFrom(int first, int keep) {
    auto closeRange = [](unsigned lo, unsigned hi) {
        if (lo > hi) return;
        if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
        // Kernels before 5.9: one by one up to the limit.
        rlimit rl{};
        unsigned top = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            top = static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20));
        for (unsigned fd = lo; fd <= hi && fd < top; ++fd)
            ::close(static_cast<int>(fd));
    };
    const auto k = static_cast<unsigned>(keep);
    const auto f = static_cast<unsigned>(first);
    if (keep < first) {
        closeRange(f, ~0u);
        return;
    }
    if (k > f) closeRange(f, k - 1);
    closeRange(k + 1, ~0u);
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
    if (program.empty()) return Fail("exec: empty program name");
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty()) dir = ".";
        const auto candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return Fail("exec: \"{}\": executable file not found in PATH", program);
}

Result<std::vector<std::string>> ProcessArgs(pid_t pid) {
    const auto file = fmt::format("/proc/{}/cmdline", pid);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Fail("open {}: {}", file, Errno());
    std::string raw;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("read {}: {}", file, Errno());
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    if (raw.empty()) return Fail("process {} has no command line", pid);
    if (raw.back() == '\0') raw.pop_back();
    std::vector<std::string> args;
    for (std::size_t start = 0;;) {
        const auto nul = raw.find('\0', start);
        args.emplace_back(raw.substr(start, nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return args;
}

Result<std::vector<ProcessInfo>> ListProcesses() {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
    if (!dir) return Fail("open /proc: {}", Errno());
    std::vector<pid_t> pids;
    while (const dirent* e = ::readdir(dir.get())) {
        pid_t pid = 0;
        if (ParsePid(e->d_name, pid)) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessInfo> out;
    out.reserve(pids.size());
    for (pid_t pid : pids) {
        // A process may end between the listing and the read; it is then no longer there.
        if (auto args = ProcessArgs(pid)) out.push_back({pid, std::move(*args)});
    }
    return out;
}

std::expected<void, EndError> EndProcess(pid_t pid, int graceMillis) {
    if (pid <= 0) return std::unexpected(EndError{false, Errno(ESRCH)});
    UniqueFd pidfd(PidfdOpen(pid));
    if (pidfd.get() < 0) {
        if (errno != ENOSYS) return std::unexpected(EndError{false, Errno()});
        // Kernels without pidfds: plain signals by pid.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return std::unexpected(EndError{false, Errno()});
        if (::kill(pid, SIGTERM) != 0 && ::kill(pid, SIGKILL) != 0)
            return std::unexpected(EndError{true, Errno()});
        return {};
    }
    if (PidfdSignal(pidfd.get(), SIGTERM) != 0) {
        if (PidfdSignal(pidfd.get(), SIGKILL) != 0) return std::unexpected(EndError{true, Errno()});
        return {};
    }
    // The pidfd turns readable once the process has ended.
    pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    int ready;
    do {
        ready = ::poll(&p, 1, graceMillis);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) PidfdSignal(pidfd.get(), SIGKILL);
    return {};
}

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
    auto path = LookPath(program);
    if (!path) return std::unexpected(path.error());
    // Everything the children need is prepared here: after fork only async-signal-safe
    // calls are allowed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", Errno());
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    const pid_t helper = ::fork();
    if (helper < 0) return Fail("fork: {}", Errno());
    if (helper == 0) {
        const pid_t child = ::fork();
        if (child < 0) ReportAndExit(fds[1], 'e', errno);
        if (child == 0) {
            // Session and group leader: away from our terminal and signals, and its whole
            // group can be ended by its pid.
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) ReportAndExit(fds[1], 'e', errno);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
            // Nothing of ours goes along (listeners, client connections, database files):
            // every descriptor from 3 up is closed but the report pipe, which closes on exec.
            CloseFrom(3, fds[1]);
            ::execv(path->c_str(), argv.data());
            ReportAndExit(fds[1], 'e', errno);
        }
        SpawnReport r{'p', child};
        [[maybe_unused]] auto n = ::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    writeEnd.Close();
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    // Read until every write end is closed: the helper exits, the program execs.
    pid_t child = 0;
    int failure = 0;
    for (;;) {
        SpawnReport r{};
        const auto n = ::read(readEnd.get(), &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.kind == 'p') child = r.value;
        if (r.kind == 'e') failure = r.value;
    }
    if (failure != 0) return Fail("start {}: {}", program, Errno(failure));
    if (child <= 0) return Fail("start {}: the helper process failed", program);
    return child;
}

bool IsAdmin() {
    return ::geteuid() == 0;
}

std::size_t PrepareProcessLimits() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur != rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 30 : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace qvhub::platform
