#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::tray {

// Whether the first process of that program runs and is not this one, and its pid (0
// when none was found or the process list cannot be read).
struct ExePid {
    bool running = false;
    pid_t pid = 0;
};
ExePid GetExePid(const std::string& name);

// Ends the first process of that program whose command line holds every word.
Status StopService(const std::string& name, const std::vector<std::string>& words = {});

// The first process of that program (this one included) and the file it runs, from
// /proc/<pid>/exe: what decides whether a service runs from our directory.
struct ExecPath {
    pid_t pid = 0;
    std::string path;
};
Result<ExecPath> GetExecNamePath(const std::string& name);

// Where the output lines of a started service go: level "info" for standard output,
// "error" for standard error.
using LineSink = std::function<void(std::string_view level, std::string_view line)>;

// A started service: its output is read line by line for as long as it runs, and the
// process is reaped when it ends. Destroying the object stops the reading.
class ServiceRun {
public:
    ServiceRun(pid_t pid, int out, int err, LineSink sink);
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Output() const;
    bool Finished() const;
    void Kill();  // ends the program and its session by force

private:
    struct State;
    pid_t pid_;
    std::shared_ptr<State> state_;
    std::jthread reader_;
};

// Starts the program at `path` directly (no shell), leading a session of its own, and
// waits until a program named `name` runs: seven looks one second apart. Answers the
// start result (empty or the output so far when it came up); `run` gets the started
// process, which keeps running and is never waited for here.
std::string ExeStartService(const std::string& name, const std::filesystem::path& path,
                            platform::Clock& clock, std::stop_token stop, LineSink sink,
                            std::unique_ptr<ServiceRun>& run);

// The outcome of running the service with "--reset": standard output and standard error
// together in the order written.
struct ResetRun {
    Status result;
    std::string output;
};
ResetRun RunReset(const std::filesystem::path& servicePath);

// The line the service prints when its password save failed.
inline constexpr std::string_view kResetFailureMark = "密码修改:";

}  // namespace qvhub::tray
