#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace qvhub {

// An error as it crosses a module edge: the short text that callers show or log.
struct Error {
    std::string message;

    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
    return Fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qvhub

template <>
struct fmt::formatter<qvhub::Error> : fmt::formatter<std::string> {
    auto format(const qvhub::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message, ctx);
    }
};
