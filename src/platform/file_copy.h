#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qvhub::platform {

// Copies a regular file's bytes and permission bits over the target as one step: a
// temporary file beside the target is written, flushed and renamed over it, so a failed
// or interrupted copy never leaves a torn target. Special files (pipes, devices) are
// refused rather than read, so a copy can never block on them.
Status CopyFileAtomic(const std::string& source, const std::string& target);

// Copies the bytes of the open regular file `in` (of `size` bytes) into the empty file
// `out`, writing only its data: the holes of a sparse file stay holes.
Status CopyKeepingHoles(int in, int out, std::uint64_t size);

}  // namespace qvhub::platform
