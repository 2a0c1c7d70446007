#include "tray/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/processes.h"
#include "platform/unique_fd.h"

namespace qvhub::tray {
namespace {

namespace qvlog = core::qvlog;
using platform::UniqueFd;
using namespace std::chrono_literals;

std::string Errno(int err = errno) {
    return std::strerror(err);
}

constexpr std::size_t kMaxLine = 64 * 1024;

// Both ends of a close-on-exec pipe, closed when it goes.
struct Pipe {
    int read = -1, write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        CloseWrite();
        if (read >= 0) ::close(read);
    }
    void CloseWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
    int ReleaseRead() { return std::exchange(read, -1); }
};

Status MakePipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("{}", Errno());
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

// Starts `path` with `args` in a session of its own, standard input on /dev/null and
// standard output and error on the given descriptors. Exec failures come back through a
// close-on-exec pipe, so a returned pid has run the program.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, int out,
                    int err, bool ignoreSigpipe) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Pipe report;
    if (auto made = MakePipe(report); !made) return std::unexpected(made.error());
    const int reportFd = report.write;
    const pid_t pid = ::fork();
    if (pid < 0) return Fail("fork: {}", Errno());
    if (pid == 0) {
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction act {};
        // Ignored, SIGPIPE stays ignored across exec: the service must not die when the
        // tray that reads its output goes away.
        act.sa_handler = ignoreSigpipe ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &act, nullptr);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(path.c_str(), argv.data());
        const int e = errno;
        [[maybe_unused]] auto n = ::write(reportFd, &e, sizeof e);
        ::_exit(127);
    }
    report.CloseWrite();
    int e = 0;
    ssize_t n;
    do {
        n = ::read(report.read, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Fail("fork/exec {}: {}", path, Errno(e));
    }
    return pid;
}

}  // namespace

ExePid GetExePid(const std::string& name) {
    auto pid = core::GetMountPid(name, "", "", "", "");
    if (!pid) return {};
    return {*pid != ::getpid(), *pid};
}

Status StopService(const std::string& name, const std::vector<std::string>& words) {
    std::array<std::string, 4> w;
    for (std::size_t i = 0; i < words.size() && i < w.size(); ++i)
        w[i] = words[i];
    auto pid = core::GetMountPid(name, w[0], w[1], w[2], w[3]);
    if (!pid) return std::unexpected(pid.error());
    return core::KillQvdavProcess(*pid);
}

Result<ExecPath> GetExecNamePath(const std::string& name) {
    auto pid = core::GetMountPid(name, "", "", "", "");
    if (!pid) return std::unexpected(pid.error());
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
    if (ec) return Fail("无法获取进程: {}", ec.message());
    return ExecPath{*pid, exe.string()};
}

struct ServiceRun::State {
    mutable std::mutex mutex;  // serviceOutputMutex: guards the fields below
    std::string output;
    bool finished = false;
};

ServiceRun::ServiceRun(pid_t pid, int out, int err, LineSink sink)
    : pid_(pid), state_(std::make_shared<State>()) {
    reader_ = std::jthread([pid, out, err, sink = std::move(sink),
                            state = state_](std::stop_token stop) {
        UniqueFd fds[2] = {UniqueFd(out), UniqueFd(err)};
        const char* levels[2] = {"info", "error"};
        std::string pending[2];
        bool overlong[2] = {false, false};
        auto emit = [&](int i, std::string line) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                std::lock_guard lock(state->mutex);
                state->output += line;
                state->output += '\n';
            }
            sink(levels[i], line);
        };
        while (!stop.stop_requested() && (fds[0].ok() || fds[1].ok())) {
            pollfd p[2];
            for (int i = 0; i < 2; ++i)
                p[i] = {.fd = fds[i].get(), .events = POLLIN, .revents = 0};
            const int ready = ::poll(p, 2, 200);
            if (ready < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].ok() || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const auto n = ::read(fds[i].get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (!pending[i].empty() && !overlong[i]) emit(i, std::move(pending[i]));
                    fds[i].Close();
                    continue;
                }
                // An overlong line ends what this pipe shows; the pipe is still drained so
                // the service never blocks on a full pipe.
                if (overlong[i]) continue;
                pending[i].append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = pending[i].find('\n')) != std::string::npos;) {
                    emit(i, pending[i].substr(0, nl));
                    pending[i].erase(0, nl + 1);
                }
                if (pending[i].size() > kMaxLine) overlong[i] = true;
            }
        }
        while (!stop.stop_requested()) {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            std::this_thread::sleep_for(100ms);
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
    });
}

ServiceRun::~ServiceRun() = default;

std::string ServiceRun::Output() const {
    std::lock_guard lock(state_->mutex);
    return state_->output;
}

bool ServiceRun::Finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void ServiceRun::Kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

std::string ExeStartService(const std::string& name, const std::filesystem::path& path,
                            platform::Clock& clock, std::stop_token stop, LineSink sink,
                            std::unique_ptr<ServiceRun>& run) {
    qvlog::Info("start service({}), path={}", name, path.string());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "not found file:" + path.string();
    Pipe out, err;
    if (auto made = MakePipe(out); !made)
        return fmt::format("create stdout pipe failed: {}", made.error());
    if (auto made = MakePipe(err); !made)
        return fmt::format("create stderr pipe failed: {}", made.error());
    auto pid = Spawn(path.string(), {}, out.write, err.write, true);
    if (!pid) return fmt::format("start command failed: {}", pid.error());
    out.CloseWrite();
    err.CloseWrite();
    run = std::make_unique<ServiceRun>(*pid, out.ReleaseRead(), err.ReleaseRead(),
                                       std::move(sink));
    for (int misses = 0; !core::IsExeRuning(name);) {
        if (++misses >= 7 || !clock.SleepFor(1s, stop)) {
            run->Kill();
            return "start failed - output: " + run->Output();
        }
    }
    // The service runs for as long as it likes: its output goes on being read, but the
    // start is over.
    return run->Output();
}

ResetRun RunReset(const std::filesystem::path& servicePath) {
    Pipe pipe;
    if (auto made = MakePipe(pipe); !made) return {std::unexpected(made.error()), {}};
    auto pid = Spawn(servicePath.string(), {"--reset"}, pipe.write, pipe.write, false);
    pipe.CloseWrite();
    if (!pid) return {std::unexpected(pid.error()), {}};
    std::string output;
    char buf[4096];
    for (;;) {
        const auto n = ::read(pipe.read, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {Fail("signal: {}", ::strsignal(WTERMSIG(status))), output};
    if (WEXITSTATUS(status) != 0) return {Fail("exit status {}", WEXITSTATUS(status)), output};
    // The service answers 0 also when it could not save the password; its line says so.
    if (auto at = output.find(kResetFailureMark); at != std::string::npos) {
        auto begin = output.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return {Fail("{}", output.substr(begin, output.find('\n', at) - begin)), output};
    }
    return {{}, output};
}

}  // namespace qvhub::tray
