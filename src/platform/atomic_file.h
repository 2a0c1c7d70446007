#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace qvhub::platform {

// Replaces the file's content as one step: a temporary file in the same folder is
// written, flushed to disk and renamed over the target, so a crash leaves either the
// old or the new content, never a torn file.
Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                       mode_t mode = 0644);

// Reads a whole file; refuses files larger than maxBytes without touching them.
Result<std::string> ReadFileLimited(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace qvhub::platform
