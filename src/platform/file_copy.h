#pragma once

#include <string>

#include "platform/error.h"

namespace qvhub::platform {

// Copies a regular file's bytes and permission bits over the target as one step: a
// temporary file beside the target is written, flushed and renamed over it, so a failed
// or interrupted copy never leaves a torn target. Special files (pipes, devices) are
// refused rather than read, so a copy can never block on them.
Status CopyFileAtomic(const std::string& source, const std::string& target);

}  // namespace qvhub::platform
