#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

// Disk-space text of the file system holding the path: "free:12.50GB(total:465.76GB)",
// or "NA" when it cannot be queried. The free figure is the whole free space.
std::string GetWindowsSize(const std::string& path);

// True when the service runs with administrator rights.
bool CheckOsIsAdmin();

// Processes whose program is `program` and whose command line holds each word (plain,
// case-sensitive substrings; an empty word always matches). The program is compared with
// the base name of the process's first argument, so a shell or any other program that
// merely mentions it in its arguments never counts, and "qvhub" does not match
// "qvhub-service". A trailing ".exe" on the name is ignored; for "rclone" the third and
// fourth words are ignored. Ascending pid order; "未匹配进程ID" when nothing matches.
Result<std::vector<pid_t>> GetMountAllPids(const std::string& program, const std::string& w1,
                                           const std::string& w2, const std::string& w3,
                                           const std::string& w4, bool firstOnly);

// The first match of GetMountAllPids.
Result<pid_t> GetMountPid(const std::string& program, const std::string& w1, const std::string& w2,
                          const std::string& w3, const std::string& w4);

// True when a process of that program other than the caller runs.
bool IsExeRuning(const std::string& program);

// Ends a process: asks it to terminate and kills it when it is still there after three
// seconds. Does not wait for it to disappear after the kill.
Status KillQvdavProcess(pid_t pid);

struct ProcessHandle {
    pid_t pid = 0;
};

// Starts an outside program detached, its output discarded; the rights of the service
// decide the path (RunExternalCommandBySystem with administrator rights).
Result<ProcessHandle> RunExternalCommand(const std::string& program,
                                         const std::vector<std::string>& args);
Result<ProcessHandle> RunExternalCommandByExe(const std::string& program,
                                              const std::vector<std::string>& args);
// The service already runs with the highest rights here, so the program is started
// directly under them.
Result<ProcessHandle> RunExternalCommandBySystem(const std::string& program,
                                                 const std::vector<std::string>& args);

// True when the command line is that of `program` and holds every word (the matching
// rule of GetMountAllPids, apart from the rclone rule).
bool CommandLineMatches(const std::vector<std::string>& args, std::string_view program,
                        const std::vector<std::string_view>& words);

}  // namespace qvhub::core
