#pragma once

// One socket's reads on a helper thread, run ahead into a few large blocks that the owner's
// network thread takes in order. The kernel copies of reading then run in parallel with
// those the network thread makes writing elsewhere, so one busy stream is no longer bound
// by one thread doing both; a block per hand-over keeps the wake-ups few.
//
// The owner's thread calls Next and Release; Close may come from any thread.
//
// A reader paced by a destination (a pipe's other socket) reads no more at a time than
// that socket can take at once, and at least 1 KiB; a big block also needs room in
// the process's budget for paced blocks, which also counts the bytes owners keep (Held).
// A destination with a deep queue is read for in small blocks only (the kernel may stop
// taking bytes at any moment when its socket memory runs short), as is every destination
// while the kernel's TCP memory is past its low mark; a short read into a big block moves
// into a small one, and while the owner holds bytes its full destination cannot take the
// reader reads no further. So while the destination is blocked the pipe holds about one
// small block, and many held-open pipes cannot add up. An owner that reads the socket
// itself once its destination blocks gives the reader up with Park.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/channel.h"

namespace qvhub::platform {

// An io_context run by a thread of its own for the rest of the process. An exception that
// escapes a handler goes to `onError` and the loop goes on.
boost::asio::io_context& NewThreadIo(std::function<void(const std::exception&)> onError);

// The read-ahead thread serving `network`'s thread: made at first use, one per network
// io_context, living as long as the process.
boost::asio::io_context& ReadAheadIo(boost::asio::io_context& network);
// The same for the io_context that runs `network`.
boost::asio::io_context& ReadAheadIo(const boost::asio::any_io_executor& network);

// `socket` moved onto `io`, keeping its descriptor; a socket already dead gives one whose
// reads fail at once.
boost::asio::ip::tcp::socket MoveOnto(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);
// A second socket on `io` over a duplicate of `socket`'s descriptor, so one thread reads
// while the other keeps writing through its own object. Shut down on either, both end.
boost::asio::ip::tcp::socket DuplicateOnto(boost::asio::io_context& io,
                                           boost::asio::ip::tcp::socket& socket);
// Shuts `socket` down, which ends the reads and writes on every duplicate of it (closing
// one descriptor alone would not), then closes it; errors are ignored.
void ShutDownAndClose(boost::asio::ip::tcp::socket& socket);

// Frees a block's bytes and gives back what it took from the paced budget. A paced big
// block is a mapping of its own, so its pages go back to the system when it goes.
struct BlockFree {
    std::size_t charged = 0;
    std::size_t mapped = 0;
    void operator()(std::uint8_t* p) const;
};

// Bytes of big paced blocks alive in the process, and of bytes kept by ReadAhead::Held.
std::size_t PacedBlockBytes();

// Whether the kernel's TCP memory is past the mark below which it leaves sockets alone: past
// it, any write may be refused however much room its socket shows. Sampled at most every
// 100 ms.
bool TcpMemoryTight();
// About what one write to the socket `fd` is sure to be taken whole now: half its send
// buffer's room, none while its queue is deep.
std::size_t SendRoom(int fd);

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
  public:
    // Bytes read, in order; the last one holds none and carries `ec` (end of stream
    // included).
    struct Block {
        std::unique_ptr<std::uint8_t[], BlockFree> data;
        std::size_t size = 0;
        boost::system::error_code ec;
        std::size_t capacity = 0;
    };
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    // A paced reader's block while its destination has little room.
    static constexpr std::size_t kSmallBlockBytes = 16 * 1024;
    // A paced reader's read at least, however little room its destination has: what an
    // owner that gives the reader up (Park) may find read ahead of it.
    static constexpr std::size_t kPacedLeastRead = 1024;
    // Big paced blocks of the whole process at most.
    static constexpr std::size_t kPacedBudget = 64 * 1024 * 1024;
    static constexpr std::size_t kPacedBlocks = 2;
    // A paced destination with more than this queued is read for in small blocks only.
    static constexpr std::size_t kDeepQueue = 512 * 1024;
    // Blocks alive at most, unless the owner asks for more: what a busy stream reads ahead.
    static constexpr std::size_t kBlocks = 4;

    // `socket` runs on the helper thread's io_context. With `paceBy` (the descriptor of
    // the socket its bytes go to) the reader is paced, and `blocks` is kPacedBlocks.
    explicit ReadAhead(boost::asio::ip::tcp::socket socket, std::size_t blocks = kBlocks, int paceBy = -1);
    // The reader starts on the helper thread.
    void Start();
    // The next block; once the connection ended or was closed, one with `ec` set (and so on
    // every later call).
    boost::asio::awaitable<Block> Next();
    // Hands a block taken from Next back for the next read.
    void Release(Block b);
    // For an owner whose destination is blocked: the bytes of `b` from `from` on, moved
    // into a small block when they fit one, so a held-open pipe keeps no big block (its
    // pages and budget go back); else `b` itself. The owner keeps the result until Release.
    Block Compact(Block b, std::size_t from);
    // Ends the reads, shuts the socket down and closes it on its thread; idempotent.
    void Close();
    // For an owner that reads the socket itself from now on: the reads stop, the blocks
    // read so far still come from Next, then one with `ec` set, and only this reader's
    // descriptor is closed (the connection lives on).
    void Park();
    bool Closed() const { return closed_; }
    // Blocks alive: being read into, queued, with the owner or spare.
    std::size_t Blocks() const { return made_; }
    // The socket itself, for writes on the helper thread only.
    boost::asio::ip::tcp::socket& Socket() { return socket_; }

    // `bytes` in an allocation of their exact size, counted in the paced budget while they
    // live: what a pipe keeps for a destination that took only part of a write.
    static Block Held(std::span<const std::uint8_t> bytes);

  private:
    boost::asio::awaitable<void> Run();
    // The reads until the end, a close or a park; true when a block with `ec` went out.
    boost::asio::awaitable<bool> Reads();
    // A spare block, a new one while fewer than blocks_ live, else the next one released;
    // nothing once closed.
    boost::asio::awaitable<std::optional<Block>> TakeBlock();
    // A block for a read of `want` bytes: `b` itself, or a fresh one of the right class.
    Block Fit(Block b, std::size_t want);
    Block NewBlock(std::size_t want);
    // What the next read may take: a block for unpaced readers, else the destination's room.
    std::size_t Want() const;
    // A paced reader's destination room, less what the owner holds: 0 when it is full.
    std::size_t Room() const;
    void DropSpares();
    // A paced block that was read short: into a small block when it fits one, else its
    // unused pages given back, so what waits for a blocked destination costs its bytes.
    void Trim(Block& b);

    boost::asio::ip::tcp::socket socket_;  // helper thread only
    const std::size_t blocks_;
    const int paceBy_;
    Channel<Block> filled_;
    Channel<Block> free_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> parking_{false};
    bool ended_ = false;                 // the owner's: the last block was taken
    std::atomic<bool> idle_{false};      // the reader waits for data, holding no block
    std::atomic<std::size_t> made_{0};  // blocks alive: read, queued, with the owner or spare
    std::atomic<std::size_t> handed_{0};  // bytes queued or with the owner, not yet released
};

}  // namespace qvhub::platform
