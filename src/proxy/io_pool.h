#pragma once

// Network threads of the proxies: one single-threaded io_context each, so a connection's
// sockets and coroutines stay on one thread and need no strand.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qvhub::proxy {

class IoPool {
  public:
    explicit IoPool(unsigned threads);  // 0: the CPUs allowed, at most 8
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    boost::asio::io_context& Next();

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace qvhub::proxy
