#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qvhub::tray {

// The lines on their way to the control window's log view. Senders never wait: when the
// queue is full its oldest line is dropped, so before the window exists it holds the
// newest lines.
class LogQueue {
public:
    static constexpr std::size_t kCapacity = 100;

    void Push(std::string line);
    // Waits for the next line; none once `stop` is requested.
    std::optional<std::string> Pop(std::stop_token stop);
    std::vector<std::string> Snapshot() const;

private:
    mutable std::mutex mutex_;  // logQueueMutex: guards lines_
    std::condition_variable_any ready_;
    std::deque<std::string> lines_;
};

}  // namespace qvhub::tray
