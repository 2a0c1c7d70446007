#include "platform/read_ahead.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sysinfo.h"

namespace qvhub::platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
std::mutex readAheadMutex;  // guards helpers
std::map<const asio::io_context*, asio::io_context*> helpers;
std::atomic<std::size_t> pacedBytes{0};  // big paced blocks alive

// The TCP memory sample, taken by whichever caller asks.
std::mutex tcpMemoryMutex;  // guards the sample
std::chrono::steady_clock::time_point tcpMemoryNext;
bool tcpMemoryTight = false;

}  // namespace

bool TcpMemoryTight() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(tcpMemoryMutex);
    if (now < tcpMemoryNext) return tcpMemoryTight;
    tcpMemoryNext = now + std::chrono::milliseconds(100);
    tcpMemoryTight = TcpMemoryPastLow().value_or(false);
    return tcpMemoryTight;
}

std::size_t SendRoom(int fd) {
    // What the send buffer has free, as the kernel counts it (with its own overhead, which
    // a slow peer's small segments can make as large as the data: hence half of it).
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < sizeof info) return 0;
    const auto sndbuf = info[SK_MEMINFO_SNDBUF], queued = info[SK_MEMINFO_WMEM_QUEUED];
    // A socket whose peer lets bytes pile up may stop taking them at any moment (the
    // kernel's memory under pressure), and what is read for it then stays for as long as
    // the peer does not read.
    if (queued > ReadAhead::kDeepQueue) return 0;
    return sndbuf > queued ? (sndbuf - queued) / 2 : 0;
}

namespace {

// A block of its own pages: freed, they go back to the system at once. Blocks made in a
// burst (many pipes filling at once) would otherwise stay as free heap for good.
ReadAhead::Block MappedBlock(std::size_t capacity, std::size_t charged) {
    ReadAhead::Block b;
    void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return b;
    b.capacity = capacity;
    b.data = std::unique_ptr<std::uint8_t[], BlockFree>(static_cast<std::uint8_t*>(m),
                                                         BlockFree{charged, capacity});
    return b;
}

bool TakePaced(std::size_t n) {
    auto now = pacedBytes.load();
    do {
        if (now + n > ReadAhead::kPacedBudget) return false;
    } while (!pacedBytes.compare_exchange_weak(now, now + n));
    return true;
}
}  // namespace

void BlockFree::operator()(std::uint8_t* p) const {
    if (mapped)
        ::munmap(p, mapped);
    else
        delete[] p;
    if (charged) pacedBytes -= charged;
}

std::size_t PacedBlockBytes() { return pacedBytes; }

asio::io_context& NewThreadIo(std::function<void(const std::exception&)> onError) {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx, onError = std::move(onError)] {
        auto guard = asio::make_work_guard(*ctx);
        for (;;) {
            try {
                ctx->run();
                return;
            } catch (const std::exception& e) {
                onError(e);
            }
        }
    }).detach();
    return *ctx;
}

asio::io_context& ReadAheadIo(asio::io_context& network) {
    std::lock_guard lock(readAheadMutex);
    auto& io = helpers[&network];
    if (!io) {
        io = &NewThreadIo([](const std::exception& e) { fmt::print(stderr, "read-ahead thread: {}\n", e.what()); });
    }
    return *io;
}

asio::io_context& ReadAheadIo(const asio::any_io_executor& network) {
    return ReadAheadIo(static_cast<asio::io_context&>(asio::query(network, asio::execution::context)));
}

tcp::socket MoveOnto(asio::io_context& io, tcp::socket s) {
    error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return tcp::socket(io);
    const auto fd = s.release(ec);
    if (ec) return tcp::socket(io);
    return tcp::socket(io, protocol, fd);
}

tcp::socket DuplicateOnto(asio::io_context& io, tcp::socket& s) {
    error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return tcp::socket(io);
    const int fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return tcp::socket(io);
    tcp::socket copy(io);
    copy.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return copy;
}

void ShutDownAndClose(tcp::socket& s) {
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

ReadAhead::ReadAhead(tcp::socket socket, std::size_t blocks, int paceBy)
    : socket_(std::move(socket)),
      blocks_(paceBy >= 0 ? kPacedBlocks : blocks),
      paceBy_(paceBy),
      filled_(blocks_),
      free_(blocks_) {}

std::size_t ReadAhead::Want() const {
    if (paceBy_ < 0) return kBlockBytes;
    const std::size_t room = std::clamp<std::size_t>(Room(), kPacedLeastRead, kBlockBytes);
    // A big read the kernel then refuses to take would stay with the pipe.
    return room > kSmallBlockBytes && TcpMemoryTight() ? kSmallBlockBytes : room;
}

std::size_t ReadAhead::Room() const {
    // What was read but not yet written goes there too.
    const std::size_t free = SendRoom(paceBy_), handed = handed_;
    return free > handed ? free - handed : 0;
}

ReadAhead::Block ReadAhead::NewBlock(std::size_t want) {
    if (paceBy_ >= 0) {
        if (want > kSmallBlockBytes && TakePaced(kBlockBytes)) {
            if (Block b = MappedBlock(kBlockBytes, kBlockBytes); b.data) return b;
            pacedBytes -= kBlockBytes;
        }
        if (Block b = MappedBlock(kSmallBlockBytes, 0); b.data) return b;
    }
    Block b;
    b.capacity = paceBy_ < 0 ? kBlockBytes : kSmallBlockBytes;
    b.data = std::unique_ptr<std::uint8_t[], BlockFree>(new std::uint8_t[b.capacity], BlockFree{});
    return b;
}

ReadAhead::Block ReadAhead::Fit(Block b, std::size_t want) {
    if (paceBy_ < 0 || (b.capacity > kSmallBlockBytes) == (want > kSmallBlockBytes)) return b;
    return NewBlock(want);  // a block of the other class; this one goes now
}

void ReadAhead::Start() {
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()]() { return self->Run(); },
                   asio::detached);
}

asio::awaitable<std::optional<ReadAhead::Block>> ReadAhead::TakeBlock() {
    if (parking_) co_return std::nullopt;
    if (auto back = free_.TryReceive()) co_return Fit(std::move(*back), Want());
    // While the owner still holds bytes its destination has no room for, a paced reader
    // waits for that block instead of reading ahead into another.
    const bool held = paceBy_ >= 0 && handed_ > 0 && Room() == 0;
    if (made_ < blocks_ && !held) {
        ++made_;
        co_return NewBlock(Want());
    }
    auto waited = co_await free_.Receive();
    if (!waited) co_return std::nullopt;
    co_return Fit(std::move(*waited), Want());
}

void ReadAhead::DropSpares() {
    while (free_.TryReceive()) --made_;
}

asio::awaitable<void> ReadAhead::Run() {
    const bool endSent = co_await Reads();
    if (!parking_ || closed_) co_return;
    if (!endSent) {
        Block end;
        end.ec = asio::error::operation_aborted;
        if (!co_await filled_.Send(std::move(end))) co_return;
    }
    error_code ignored;
    socket_.close(ignored);  // this reader's duplicate only: no shutdown
}

asio::awaitable<bool> ReadAhead::Reads() {
    error_code ec;
    socket_.non_blocking(true, ec);
    for (;;) {
        auto b = co_await TakeBlock();
        if (!b) co_return false;
        std::size_t n = 0;
        for (;;) {
            n = socket_.read_some(asio::buffer(b->data.get(), std::min(b->capacity, Want())), ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) break;
            // Nothing to read: an idle connection holds no block.
            b.reset();
            --made_;
            idle_ = true;
            DropSpares();
            auto [waitEc] = co_await socket_.async_wait(tcp::socket::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
            idle_ = false;
            b = co_await TakeBlock();
            if (!b) co_return false;
            if (waitEc) {
                ec = waitEc;
                break;
            }
        }
        b->size = ec ? 0 : n;
        b->ec = ec;
        if (paceBy_ >= 0) Trim(*b);
        handed_ += b->size;
        const bool last = static_cast<bool>(ec);
        if (!co_await filled_.Send(std::move(*b))) co_return false;
        if (last) co_return true;
    }
}

asio::awaitable<ReadAhead::Block> ReadAhead::Next() {
    Block end;
    end.ec = asio::error::operation_aborted;
    if (ended_) co_return end;
    auto got = co_await filled_.Receive();
    if (!got) {
        ended_ = true;
        co_return end;
    }
    ended_ = static_cast<bool>(got->ec);
    co_return std::move(*got);
}

void ReadAhead::Release(Block b) {
    handed_ -= std::min<std::size_t>(handed_, b.size);
    if (idle_) {
        --made_;
        return;
    }
    b.size = 0;
    b.ec = {};
    // Never full: there are no more blocks than room. Dropped once closed.
    if (free_.TrySend(b) != TrySendResult::Sent) --made_;
    if (idle_) DropSpares();  // the reader went idle meanwhile
}

void ReadAhead::Trim(Block& b) {
    if (b.capacity <= kSmallBlockBytes) return;
    if (b.size <= kSmallBlockBytes) {
        b = Compact(std::move(b), 0);
        return;
    }
    // A short read into a big block: the pages past it go back until the block fills again.
    constexpr std::size_t kPage = 4096;
    const std::size_t used = (b.size + kPage - 1) / kPage * kPage;
    if (b.data.get_deleter().mapped && used < b.capacity / 2)
        ::madvise(b.data.get() + used, b.capacity - used, MADV_DONTNEED);
}

ReadAhead::Block ReadAhead::Compact(Block b, std::size_t from) {
    if (b.capacity <= kSmallBlockBytes || from > b.size || b.size - from > kSmallBlockBytes) return b;
    Block small = MappedBlock(kSmallBlockBytes, 0);
    if (!small.data) return b;
    small.size = b.size - from;
    small.ec = b.ec;
    std::copy_n(b.data.get() + from, small.size, small.data.get());
    handed_ -= std::min<std::size_t>(handed_, from);
    return small;
}

void ReadAhead::Park() {
    if (parking_.exchange(true)) return;
    free_.Close();  // a reader waiting for a block stops
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->socket_.cancel(ignored);  // and one waiting for bytes
    });
}

ReadAhead::Block ReadAhead::Held(std::span<const std::uint8_t> bytes) {
    Block b;
    if (bytes.empty()) return b;
    b.data = std::unique_ptr<std::uint8_t[], BlockFree>(new std::uint8_t[bytes.size()],
                                                         BlockFree{bytes.size(), 0});
    pacedBytes += bytes.size();
    std::copy(bytes.begin(), bytes.end(), b.data.get());
    b.size = b.capacity = bytes.size();
    return b;
}

void ReadAhead::Close() {
    if (closed_.exchange(true)) return;
    filled_.Close();
    free_.Close();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { ShutDownAndClose(self->socket_); });
}

}  // namespace qvhub::platform
