#include "proxy/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace qvhub::proxy {

IoPool::IoPool(unsigned n) {
    if (n == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
        n = std::clamp(n, 1u, 8u);
    }
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    for (auto& c : contexts_)
        threads_.emplace_back([ctx = c.get()] {
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    core::qvlog::Error("proxy network thread: {}", e.what());
                }
            }
        });
}

IoPool::~IoPool() {
    work_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

boost::asio::io_context& IoPool::Next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace qvhub::proxy
