#pragma once

#include <atomic>

namespace qvhub::tunnel {

// The tunnel client's retry counter: its one-second tick acts when the counter is high,
// so whoever changes the relay selection sets it to 99999.
inline constexpr int kRetryNow = 99999;
extern std::atomic<int> tunnelRetryCount;

}  // namespace qvhub::tunnel
