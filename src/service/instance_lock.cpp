#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace qvhub::service {

InstanceLock::Outcome InstanceLock::TryLock() {
    if (Held()) return Outcome::Held;
    // Close-on-exec: programs the service starts must not keep the lock after it ends.
    platform::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        core::qvlog::Error("open {}: {}", file_.string(), std::strerror(errno));
        return Outcome::Failed;
    }
    int r;
    do {
        r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (errno == EWOULDBLOCK) return Outcome::Busy;
        core::qvlog::Error("lock {}: {}", file_.string(), std::strerror(errno));
        return Outcome::Failed;
    }
    fd_.emplace(fd.release());
    return Outcome::Held;
}

}  // namespace qvhub::service
