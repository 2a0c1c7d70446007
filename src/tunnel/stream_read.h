#pragma once

// Reads a stream connection's bytes straight into data frames. An idle connection holds no
// buffer: the read waits for bytes first and sizes the frames by what waits; while data
// flows (the last read filled its frames) it reads at once into the largest batch. The
// socket is switched to non-blocking mode for these reads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tunnel/frame.h"

namespace qvhub::tunnel {

class StreamFrameReader {
  public:
    // Chunks in the largest batch.
    static constexpr std::size_t kMaxFrames = 32;

    using MakeFrames = std::function<DataFrames(std::size_t frames)>;
    explicit StreamFrameReader(MakeFrames make) : make_(std::move(make)) {}

    // The frames holding the next bytes (at most `maxFrames` chunks), and their data count;
    // an error (end of stream included) leaves `frames` empty.
    struct Read {
        boost::system::error_code ec;
        std::vector<std::uint8_t> frames;
        std::size_t size = 0;
    };
    boost::asio::awaitable<Read> Next(boost::asio::ip::tcp::socket& s, std::size_t maxFrames = kMaxFrames);

  private:
    MakeFrames make_;
    bool flowing_ = false;
    bool nonBlocking_ = false;
};

}  // namespace qvhub::tunnel
