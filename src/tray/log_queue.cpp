#include "tray/log_queue.h"

namespace qvhub::tray {

void LogQueue::Push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= kCapacity) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

std::optional<std::string> LogQueue::Pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return !lines_.empty(); })) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::vector<std::string> LogQueue::Snapshot() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace qvhub::tray
