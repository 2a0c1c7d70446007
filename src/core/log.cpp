#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace qvhub::core::qvlog {
namespace {

std::mutex logMutex;  // guards the outputs and serialises records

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

std::string LocalTimeText() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void Write(Level level, const std::source_location& where, std::string_view text) {
    const auto record =
        fmt::format("{} [{}:{}({})] {}{}\n", LocalTimeText(), FileStem(where.file_name()),
                    FunctionName(where.function_name()), where.line(), Tag(level), text);
    std::lock_guard lock(logMutex);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qvhub::core::qvlog
