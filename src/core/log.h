#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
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

template <class... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Error, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Warning, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Info, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Debug, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

}  // namespace qvhub::core::qvlog
