#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace qvhub::relay {

// Longest control line accepted; a legitimate one is a few hundred bytes.
inline constexpr std::size_t kMaxControlLine = 64 * 1024;

// Cuts one control line out of a byte stream. Put consumes bytes up to and including
// the first "\n" and no further, so whatever follows a login line stays with the caller
// for the data pipe.
class LineReader {
  public:
    explicit LineReader(std::size_t maxLine = kMaxControlLine) : max_(maxLine) {}

    // Bytes consumed; an error once the line grows past the limit without its "\n".
    Result<std::size_t> Put(std::span<const std::uint8_t> bytes);
    bool Done() const { return done_; }
    // The line with its "\n" (or what came so far), and the reader is ready for the next.
    std::string Take();
    const std::string& Partial() const { return line_; }

  private:
    std::size_t max_;
    std::string line_;
    bool done_ = false;
};

}  // namespace qvhub::relay
