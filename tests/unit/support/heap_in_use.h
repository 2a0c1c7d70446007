#pragma once

// Heap bytes in use in the process (the sanitizer's allocator counts its own).

#include <cstddef>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's own allocator
#endif

namespace qvhub::test {

inline std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace qvhub::test
