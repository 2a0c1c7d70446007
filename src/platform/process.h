#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvhub::platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::vector<std::string> args;  // the command line as the process was started, argv[0] first
};

// Every process that has a readable, non-empty command line, in ascending pid order.
// Kernel threads and zombies have none and are left out.
Result<std::vector<ProcessInfo>> ListProcesses();

// The command line of one process; an error when it is gone or has none.
Result<std::vector<std::string>> ProcessArgs(pid_t pid);

// How EndProcess reached its end.
struct EndError {
    bool opened;  // false: the process could not be reached at all
    std::string message;
};

// Asks the process to terminate (SIGTERM) and, when it is still there after the grace
// time or the request could not be sent, kills it (SIGKILL). Does not wait after the
// kill. The process is held by a pidfd, so a recycled pid is never signalled.
std::expected<void, EndError> EndProcess(pid_t pid, int graceMillis = 3000);

// A program name without "/" is looked up in PATH, as a shell would; one with "/" is
// answered as it is.
Result<std::string> LookPath(const std::string& program);

// Starts a program detached from this process: it leads a session and process group of
// its own, its standard input and output are /dev/null, and it is reparented to init so
// it never lingers as our zombie. A program without "/" is looked up in PATH. Answers the
// program's pid once exec succeeded. No descriptor of ours but 0 to 2 reaches it.
Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// At start: a peer that resets a connection during a write must not end the process
// (sendfile cannot ask for MSG_NOSIGNAL), so SIGPIPE is ignored; and the descriptor soft
// limit is raised to the hard limit. Answers the soft limit now in force.
std::size_t PrepareProcessLimits();

// Whether the process runs with administrator rights (effective uid 0).
bool IsAdmin();

}  // namespace qvhub::platform
