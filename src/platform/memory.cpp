#include "platform/memory.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace qvhub::platform {

void LimitAllocatorArenas() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    ::mallopt(M_ARENA_MAX, std::clamp(cores, 2, 8));
}

void ReturnFreeMemory() {
    ::malloc_trim(0);
}

}  // namespace qvhub::platform
