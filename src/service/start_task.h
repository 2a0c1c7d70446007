#pragma once

// The service's start task and the one-shot password reset.

#include <filesystem>
#include <functional>

namespace qvhub::service {

// Starts the web server (StartWebServer) on a task of its own.
void StartWebServerTask(const std::filesystem::path& programDir);

// Loads the mapping client's and the mapping server's configuration (the loaders their
// modules register); a failure ends the process with exit code 1.
void LoadMappingConf();

// Runs f; an exception that escapes it is logged with the version, its value and the
// stack, and the answer is false.
bool RunRecovered(const std::function<void()>& f);

// The start task: waits 3 seconds, loads the settings (a failure ends the process with
// exit code 1), starts the web server and the start sequence, then sleeps for ever.
// Returns only after a caught failure.
void SubProcess(const std::filesystem::path& programDir);

// --reset: loads the settings and gives the super administrator the default password's
// digest again, printing the outcome. Answers the exit code.
int ResetPassword(const std::filesystem::path& programDir);

// Ends the process at once with code, after the user log and the outputs are saved, so
// no task that still runs meets objects being destroyed.
[[noreturn]] void EndProcess(int code);

}  // namespace qvhub::service
