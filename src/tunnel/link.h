#pragma once

// A tunnel connection's socket on the link thread. Its reads run ahead into a few large
// blocks that the owner's network thread takes in order, and its FrameQueue writes from
// the link thread too; so the kernel copies of the tunnel connection and those of the
// visitors or targets (done on the network thread) run in parallel, and one busy stream is
// no longer bound by one thread doing both.
//
// The owner's thread calls Next and Release; Close may come from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/channel.h"
#include "tunnel/write_queue.h"

namespace qvhub::tunnel {

// The process's link thread: every tunnel connection's reads and writes (both servers' and
// both clients'). It lives as long as the process.
boost::asio::io_context& LinkIo();

class TunnelLink : public std::enable_shared_from_this<TunnelLink> {
  public:
    // Bytes read, in order; `ec` set on the last one (end of stream included).
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        boost::system::error_code ec;
    };
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    // Blocks read ahead at most; more only while the owner lags.
    static constexpr std::size_t kBlocks = 4;

    // Takes the connected socket over onto the link thread; `out` must have been made with
    // the link thread as its writer.
    TunnelLink(boost::asio::ip::tcp::socket socket, std::shared_ptr<FrameQueue> out);
    // The reader and the writer start on the link thread.
    void Start();
    // The next block; once the connection ended or was closed, one with `ec` set.
    boost::asio::awaitable<Block> Next();
    // Hands a block taken from Next back for the next read.
    void Release(Block b);
    // Ends reads and writes; idempotent.
    void Close();
    bool Closed() const { return closed_; }

  private:
    boost::asio::awaitable<void> ReadAhead();

    boost::asio::ip::tcp::socket socket_;  // link thread only
    std::shared_ptr<FrameQueue> out_;
    platform::Channel<Block> filled_{kBlocks};
    platform::Channel<Block> free_{kBlocks};
    std::atomic<bool> closed_{false};
};

}  // namespace qvhub::tunnel
