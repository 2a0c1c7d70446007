#pragma once

// A file written in the folder of its target and put in place only when it is complete:
// an unnamed file (O_TMPFILE) where the file system has them, else a hidden named one
// that the destructor removes. Until it is installed no partial file shows, and a cut
// write leaves nothing behind.

#include <string>

#include "platform/error.h"

namespace qvhub::files {

class StagedFile {
  public:
    // mode: the permission bits the file gets (narrowed by the umask); 0600 for the
    // service's own temporary files.
    static Result<StagedFile> Create(const std::string& folder, unsigned mode = 0666);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    int fd() const { return fd_; }
    const std::string& folder() const { return folder_; }
    Status Write(std::string_view data);
    // Copies another staged file's content (for one staged on another file system).
    Status CopyFrom(StagedFile& source);
    // Sets access and modification time.
    Status SetTime(std::int64_t unixSeconds);

    // Puts the file in place of whatever file is at target (one rename).
    Status Replace(const std::string& target);
    // Puts the file at target only when nothing is there (EEXIST otherwise).
    Status InstallNew(const std::string& target);

  private:
    StagedFile(int fd, std::string folder, std::string name)
        : fd_(fd), folder_(std::move(folder)), name_(std::move(name)) {}
    // A named link of the content beside the target, for the rename.
    Result<std::string> LinkBeside(const std::string& target);

    int fd_ = -1;
    std::string folder_;
    std::string name_;  // the hidden name of a named staging file; empty for an unnamed one
    bool installed_ = false;
};

}  // namespace qvhub::files
