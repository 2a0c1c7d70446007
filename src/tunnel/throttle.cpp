#include "tunnel/throttle.h"

#include <chrono>

namespace qvhub::tunnel {

namespace {

std::int64_t Nanos(Throttle::Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Throttle::Throttle(Instant start) {
    for (auto& l : last_) l = Nanos(start);
}

std::optional<Throttle::Instant> Throttle::Count(Direction d, std::uint64_t n, std::uint32_t speed) {
    if (speed == 0) return std::nullopt;
    const std::uint64_t count = count_.fetch_add(n) + n;
    if (count <= speed / 5) return std::nullopt;
    const std::uint64_t rate = std::uint64_t{speed} * 12 / 11;
    // The counter is reset once past S / 5 (under 2^32), so the product fits 64 bits.
    const auto wait = static_cast<std::int64_t>(count * 1'000'000'000u / rate);
    return Instant(std::chrono::nanoseconds(last_[d].load() + wait));
}

void Throttle::Settle(Direction d, Instant now) {
    last_[d] = Nanos(now);
    count_ = 0;
}

}  // namespace qvhub::tunnel
