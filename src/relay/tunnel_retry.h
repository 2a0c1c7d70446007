#pragma once

// The tunnel client's retry counter: seconds since its last connection attempt, counted by
// its one-second loop, which connects again at 30 or more. A new relay selection sets it
// high so the tunnel client acts at its next tick.

#include <atomic>

namespace qvhub::relay {

inline constexpr int kTunnelRetryNow = 99999;

inline std::atomic<int> tunnelRetryCount{kTunnelRetryNow};

}  // namespace qvhub::relay
