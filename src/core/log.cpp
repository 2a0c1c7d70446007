#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/log_file.h"

namespace qvhub::core::qvlog {
namespace {

std::atomic<int> logLevel{static_cast<int>(Level::Debug)};

// logMutex guards the outputs below and serialises records, so concurrent records are
// written whole, one after another, and never while the outputs change.
std::mutex logMutex;
LogState::Output output = LogState::Output::None;
std::unique_ptr<LogFile> logFile;

// "file" without folder and extension.
std::string_view FileStem(std::string_view path) {
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (auto dot = path.find_last_of('.'); dot != std::string_view::npos)
        path = path.substr(0, dot);
    return path;
}

// The bare function name out of the compiler's full signature.
std::string_view FunctionName(std::string_view sig) {
    if (auto paren = sig.find('('); paren != std::string_view::npos) sig = sig.substr(0, paren);
    if (auto space = sig.find_last_of(' '); space != std::string_view::npos)
        sig.remove_prefix(space + 1);
    if (auto colons = sig.rfind("::"); colons != std::string_view::npos)
        sig.remove_prefix(colons + 2);
    return sig;
}

std::string_view Tag(Level level) {
    switch (level) {
        case Level::Error:
            return "[E] ";
        case Level::Warning:
            return "[W] ";
        case Level::Info:
            return "[I] ";
        case Level::Debug:
            return "[D] ";
    }
    return "";
}

// The time text changes once a second; busy threads (one record per request) reuse it.
std::string LocalTimeText() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    if (now != cachedSecond) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        cachedText = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSecond = now;
    }
    return cachedText;
}

void WriteStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool Enabled(Level level) {
    return static_cast<int>(level) <= logLevel.load(std::memory_order_relaxed);
}

void Write(Level level, const std::source_location& where, std::string_view text) {
    if (!Enabled(level)) return;
    const auto record =
        fmt::format("{} [{}:{}({})] {}{}\n", LocalTimeText(), FileStem(where.file_name()),
                    FunctionName(where.function_name()), where.line(), Tag(level), text);
    std::lock_guard lock(logMutex);
    if (output == LogState::Output::File && logFile)
        logFile->Write(record);
    else
        WriteStdout(record);
}

int ParseLogLevel(std::string_view text) {
    if (text == "info") return static_cast<int>(Level::Info);
    if (text == "warn") return static_cast<int>(Level::Warning);
    if (text == "debug") return static_cast<int>(Level::Debug);
    if (text == "error") return static_cast<int>(Level::Error);
    return static_cast<int>(Level::Warning);
}

void SetLogFile(std::string_view adapter, std::string_view fileName, std::int64_t daysKept) {
    std::lock_guard lock(logMutex);
    logFile.reset();
    output = LogState::Output::None;
    if (adapter == "console") {
        output = LogState::Output::Console;
        return;
    }
    auto file = LogFile::Open({.path = std::string(fileName), .maxDays = daysKept, .clock = {}});
    if (!file) {
        WriteStdout(fmt::format("service log: cannot use the log file: {}\n", file.error()));
        return;
    }
    logFile = std::move(*file);
    output = LogState::Output::File;
}

void InitLog(std::string_view adapter, std::string_view fileName, std::string_view level,
             std::int64_t days) {
    if (days <= 0)
        SetLogFile("console", "console", 0);
    else
        SetLogFile(adapter, fileName, days - 1);
    logLevel.store(ParseLogLevel(level));
}

void ApplyLogSettings(std::string_view output, std::string_view level, std::int64_t day,
                      std::string_view logDir) {
    if (output == "console") {
        InitLog("console", "console", level, day);
        return;
    }
    const auto path = logDir.empty() ? std::string(output) : fmt::format("{}/{}", logDir, output);
    InitLog("file", path, level, day);
}

LogState GetLogState() {
    std::lock_guard lock(logMutex);
    LogState state;
    state.output = output;
    if (logFile) {
        state.fileName = logFile->options().path;
        state.daysKept = logFile->options().maxDays;
    }
    state.level = logLevel.load();
    return state;
}

}  // namespace qvhub::core::qvlog
