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

// Text arguments of a record are cut to this many bytes, with a mark: a client's or a
// peer's text cannot make a record large. Control characters of the whole record are
// escaped when it is written, so a record is always one line.
inline constexpr std::size_t kLoggedTextMax = 512;

struct LoggedText {
    std::string_view text;
};

// What a record's argument is formatted as: texts as LoggedText, the rest as they are.
template <class T>
decltype(auto) Logged(T&& value) {
    using Plain = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Plain, std::string> || std::is_same_v<Plain, std::string_view>)
        return LoggedText{std::string_view(value)};
    else if constexpr (std::is_array_v<std::remove_reference_t<T>> &&
                       std::is_same_v<std::decay_t<T>, const char*>)
        return LoggedText{std::string_view(value)};
    else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>)
        return LoggedText{value ? std::string_view(value) : std::string_view()};
    else
        return std::forward<T>(value);
}

// The text cut to at most max bytes (never inside a UTF-8 sequence) with a mark naming
// the full size.
std::string CutText(std::string_view text, std::size_t max = kLoggedTextMax);
// Control characters (and DEL) as \xNN, so the text stays on one line.
std::string EscapeControls(std::string_view text);

// The text of a record: the format was checked against the arguments' own types where
// the call was written; their texts are cut here.
template <class... Args>
std::string FormatLogged(fmt::string_view format, Args&&... args) {
    return fmt::format(fmt::runtime(format), Logged(std::forward<Args>(args))...);
}

// Writes text to standard output as one line (a final line end is the line's own):
// the diagnostics that modules print there follow the records' rules.
void PrintLine(std::string_view text);
template <class... Args>
void Print(fmt::string_view format, Args&&... args) {
    PrintLine(FormatLogged(format, std::forward<Args>(args)...));
}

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
    Write(Level::Error, f.where, FormatLogged(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Warning)) return;
    Write(Level::Warning, f.where, FormatLogged(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Info)) return;
    Write(Level::Info, f.where, FormatLogged(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Debug)) return;
    Write(Level::Debug, f.where, FormatLogged(f.format, std::forward<Args>(args)...));
}

}  // namespace qvhub::core::qvlog

template <>
struct fmt::formatter<qvhub::core::qvlog::LoggedText> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const qvhub::core::qvlog::LoggedText& t, Ctx& ctx) const {
        if (t.text.size() <= qvhub::core::qvlog::kLoggedTextMax)
            return fmt::formatter<std::string_view>::format(t.text, ctx);
        const std::string cut = qvhub::core::qvlog::CutText(t.text);
        return fmt::formatter<std::string_view>::format(cut, ctx);
    }
};
