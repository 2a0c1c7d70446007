#include "tunnel/retry.h"

namespace qvhub::tunnel {

std::atomic<int> tunnelRetryCount{kRetryNow};

}  // namespace qvhub::tunnel
