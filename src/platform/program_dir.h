#pragma once

#include <filesystem>

#include "platform/error.h"

namespace qvhub::platform {

// The running program's own path, from /proc/self/exe.
Result<std::filesystem::path> ProgramPath();

// Makes the program's folder the working directory, so conf/, log/, static/ and
// tmpStorage/ resolve beside the program whatever directory it was started from.
Result<std::filesystem::path> EnterProgramDir();

}  // namespace qvhub::platform
