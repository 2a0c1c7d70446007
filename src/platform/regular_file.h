#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace qvhub::platform {

// A regular file opened for reading, with what fstat said of it.
struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
};

inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The one way to open a file's content for reading. Anything that is not a regular file
// (FIFO, device, socket, folder) is refused before it can block or have a side effect: the
// path is checked with stat first, opened with O_NONBLOCK and O_NOCTTY, and checked again
// on the descriptor (the same file, still regular). The descriptor is blocking afterwards.
// `noFollow` refuses a final symbolic link. Errors: "not a regular file" for special files,
// otherwise the system's text.
Result<OpenedFile> OpenRegularFile(const std::string& path, bool noFollow = false);
// The same for the entry `name` of the open folder dirFd (a walk that holds its folders
// open); `shown` names the file in error texts.
Result<OpenedFile> OpenRegularFileAt(int dirFd, const std::string& name, const std::string& shown,
                                     bool noFollow = false);

// True when the path names a regular file (after links); never opens it.
bool IsRegularFile(const std::string& path);

}  // namespace qvhub::platform
