#pragma once

// The client's opening object: one JSON object of texts, neither framed nor terminated.
// OpeningReader takes the bytes as they come and knows where the object ends by its
// braces, so a piecemeal sender is read whole and a longer one is refused at the limit.
// No I/O here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "platform/error.h"

namespace qvhub::tunnel {

inline constexpr std::size_t kOpeningLimit = 1024;

using OpeningObject = std::map<std::string, std::string>;

class OpeningReader {
  public:
    explicit OpeningReader(std::size_t limit = kOpeningLimit) : limit_(limit) {}

    // Consumes bytes up to the end of the object. Fails on bytes that cannot begin or
    // continue an object, or when the limit passes before its end.
    Result<std::size_t> Put(std::span<const std::uint8_t> bytes);
    bool Done() const { return done_; }
    // Once Done: the object, or the parse error of a malformed one.
    Result<OpeningObject> Object() const;

  private:
    std::size_t limit_;
    std::string text_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool done_ = false;
};

// A whole object: every value must be a text; a missing key reads as "".
Result<OpeningObject> ParseOpening(std::string_view text);

}  // namespace qvhub::tunnel
