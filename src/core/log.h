#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace qvhub::core::qvlog {

// Level numbers as the log settings use them: a record is written when its number is
// at most the logger's level.
enum class Level : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// A format text together with the place that called the logging function, so records
// name the caller and wrappers can pass their own caller's place on.
template <class... Args>
struct FormatAt {
    fmt::format_string<Args...> format;
    std::source_location where;

    template <class S>
    consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
        : format(s), where(w) {}
};

// Writes one record; the only way text reaches the service log.
void Write(Level level, const std::source_location& where, std::string_view text);

// Whether records of that level are written at the current level.
bool Enabled(Level level);

// Chooses output and level. Days of 0 or less give console output whatever the adapter
// says; otherwise the file output keeps rotated files for days - 1 days. Level texts:
// "info", "warn", "debug", "error" (exactly so); any other text is "warn".
void InitLog(std::string_view adapter, std::string_view fileName, std::string_view level,
             std::int64_t days);

// Adapter "console" gives console output; any other adapter the file output for that file,
// keeping rotated files daysKept days. A file that cannot be opened is reported on
// standard output and leaves the logger without output (records then go to standard
// output).
void SetLogFile(std::string_view adapter, std::string_view fileName, std::int64_t daysKept);

// Applies the stored log settings: output "console", or a file name inside logDir (the
// name alone when logDir is empty), the level text and the days.
void ApplyLogSettings(std::string_view output, std::string_view level, std::int64_t day,
                      std::string_view logDir);

int ParseLogLevel(std::string_view text);

struct LogState {
    enum class Output { None, Console, File } output = Output::None;
    std::string fileName;       // the file of the file output
    std::int64_t daysKept = 0;  // rotated files older than this are deleted
    int level = 7;
};
LogState GetLogState();

template <class... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Error)) return;
    Write(Level::Error, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Warning)) return;
    Write(Level::Warning, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Info)) return;
    Write(Level::Info, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Debug)) return;
    Write(Level::Debug, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

}  // namespace qvhub::core::qvlog
