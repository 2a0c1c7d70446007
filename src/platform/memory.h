#pragma once

namespace qvhub::platform {

// Bounds the allocator's arenas: by default every thread that ever allocated at once may
// get an arena of its own (up to eight per core), and the memory of a burst of requests
// then stays spread over a hundred of them. Called first thing in main.
void LimitAllocatorArenas();

// Hands the allocator's free memory back to the system (after large requests).
void ReturnFreeMemory();

}  // namespace qvhub::platform
