#pragma once

// A tunnel connection's socket on the link thread. Its reads run ahead into a few large
// blocks that the owner's network thread takes in order (platform::ReadAhead), and its
// FrameQueue writes from the link thread too; so the kernel copies of the tunnel connection
// and those of the visitors or targets (done on the network thread) run in parallel.
//
// The owner's thread calls Next and Release; Close may come from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/read_ahead.h"
#include "tunnel/write_queue.h"

namespace qvhub::tunnel {

// The process's link thread: every tunnel connection's reads and writes (both servers' and
// both clients'). It lives as long as the process.
boost::asio::io_context& LinkIo();

// The process's target threads: a tunnel client's target connections live on them, spread
// by key, so the writes to many targets run beside each other and beside the reader that
// hands them their data. They live as long as the process.
inline constexpr std::size_t kTargetThreads = 2;
boost::asio::io_context& TargetIo(std::uint16_t key);

class TunnelLink : public std::enable_shared_from_this<TunnelLink> {
  public:
    using Block = platform::ReadAhead::Block;
    static constexpr std::size_t kBlockBytes = platform::ReadAhead::kBlockBytes;
    // A tunnel connection carries many streams: while targets write from the blocks,
    // the reads go on into others.
    static constexpr std::size_t kBlocks = 2 * platform::ReadAhead::kBlocks;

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
    bool Closed() const { return reader_->Closed(); }
    // Read blocks alive: being read into, queued, with the owner or spare.
    std::size_t Blocks() const { return reader_->Blocks(); }

  private:
    std::shared_ptr<platform::ReadAhead> reader_;
    std::shared_ptr<FrameQueue> out_;
};

}  // namespace qvhub::tunnel
