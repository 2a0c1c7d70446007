#include "tunnel/stream_read.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace qvhub::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<StreamFrameReader::Read> StreamFrameReader::Next(tcp::socket& s, std::size_t maxFrames) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    Read r;
    if (!nonBlocking_) {  // reads below never block the thread; async writes do not mind
        s.non_blocking(true, r.ec);
        if (r.ec) co_return r;
        nonBlocking_ = true;
    }
    for (;;) {
        maxFrames = std::clamp<std::size_t>(maxFrames, 1, kMaxFrames);
        std::size_t frames = maxFrames;
        if (!flowing_) {
            std::tie(r.ec) = co_await s.async_wait(tcp::socket::wait_read, kTuple);
            if (r.ec) co_return r;
            boost::system::error_code ignored;
            const std::size_t waiting = s.available(ignored);
            frames = std::clamp<std::size_t>((waiting + kChunk - 1) / kChunk, 1, maxFrames);
        }
        auto batch = make_(frames);
        std::array<asio::mutable_buffer, kMaxFrames> slots;
        for (std::size_t i = 0; i < batch.Slots(); ++i) {
            auto slot = batch.Slot(i);
            slots[i] = asio::buffer(slot.data(), slot.size());
        }
        const std::span<const asio::mutable_buffer> buffers(slots.data(), batch.Slots());
        const std::size_t n = s.read_some(buffers, r.ec);
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            flowing_ = false;  // drained: wait without a buffer
            continue;
        }
        if (r.ec) co_return r;
        flowing_ = n == batch.Slots() * kChunk;
        r.size = n;
        r.frames = std::move(batch).Take(n);
        co_return r;
    }
}

}  // namespace qvhub::tunnel
