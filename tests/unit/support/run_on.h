#pragma once

// Runs an awaitable on an io_context whose thread runs elsewhere and waits for its result;
// the test fails when that takes longer than `limit`.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <utility>

namespace qvhub::test {

template <class T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> a, std::chrono::seconds limit) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
    return f.get();
}

}  // namespace qvhub::test
