#pragma once

// The single-instance test: an exclusive lock on a file in conf/. The kernel drops it
// when the process ends, however it ends, so a crashed service never blocks the next.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

namespace qvhub::service {

inline constexpr std::string_view kInstanceLockFile = "conf/qvhub-service.lock";

class InstanceLock {
  public:
    explicit InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}

    enum class Outcome { Held, Busy, Failed };

    // Takes the lock without waiting: Held (also when held already), Busy (another
    // process holds it) or Failed (no lock file: the error has been logged). The file is
    // created owner-only; its content is never used.
    Outcome TryLock();
    bool Held() const { return fd_.has_value(); }

  private:
    std::filesystem::path file_;
    std::optional<platform::UniqueFd> fd_;
};

}  // namespace qvhub::service
