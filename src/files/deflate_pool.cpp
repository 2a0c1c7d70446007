#include "files/deflate_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/zip_writer.h"

namespace qvhub::files {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kPiece = 128 * 1024;

// Deflate threads of all pools together: each pool has one at least, and beyond that they
// share the cores, so several archives at once do not multiply the threads.
std::mutex gDeflateSlotsLock;
unsigned gDeflateSlots = 0;  // under gDeflateSlotsLock

unsigned TakeSlots(unsigned want) {
    const std::lock_guard hold(gDeflateSlotsLock);
    const unsigned cores = UsableCores();
    const unsigned free = gDeflateSlots < cores ? cores - gDeflateSlots : 0;
    const unsigned got = std::max(1u, std::min(want, free));
    gDeflateSlots += got;
    return got;
}

void GiveSlots(unsigned n) {
    const std::lock_guard hold(gDeflateSlotsLock);
    gDeflateSlots -= std::min(n, gDeflateSlots);
}

}  // namespace

struct DeflatePool::File {
    platform::UniqueFd fd;
    std::string path;
    std::uint64_t size = 0;
    // Under the pool's lock:
    std::deque<std::string> pieces;
    std::size_t waiting = 0;  // bytes in pieces
    bool full = false;        // its worker waits for room
    bool done = false;
    Status status;
    Outcome outcome;
};

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

DeflatePool::DeflatePool(unsigned workers, int level) : own_(level), ownRead_(kInline, '\0') {
    const unsigned cores = UsableCores();
    slots_ = TakeSlots(workers == 0 ? cores : std::min(workers, cores));
    threads_.reserve(slots_);
    try {
        for (unsigned i = 0; i < slots_; ++i)
            threads_.emplace_back([this, level] { Work(level); });
    } catch (const std::system_error&) {
        // Out of threads: fewer workers, or none, and then the caller deflates every file.
    }
}

DeflatePool::~DeflatePool() {
    {
        const std::lock_guard hold(lock_);
        stop_ = true;
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& t : threads_)
        t.join();
    GiveSlots(slots_);
}

std::shared_ptr<DeflatePool::File> DeflatePool::Add(platform::UniqueFd fd, std::string path,
                                                    std::uint64_t size) {
    auto file = std::make_shared<File>();
    file->fd = std::move(fd);
    file->path = std::move(path);
    file->size = size;
    if (size <= kInline || threads_.empty()) {
        Deflate(*file, own_, ownRead_);
        return file;
    }
    {
        const std::lock_guard hold(lock_);
        queued_.push_back(file);
    }
    work_.notify_one();
    return file;
}

bool DeflatePool::Next(File& file, std::string& piece) {
    std::unique_lock hold(lock_);
    if (file.pieces.empty() && !file.done) {
        readerWaits_ = true;
        ready_.wait(hold, [&] { return !file.pieces.empty() || file.done; });
        readerWaits_ = false;
    }
    if (file.pieces.empty()) return false;
    piece = std::move(file.pieces.front());
    file.pieces.pop_front();
    file.waiting -= piece.size();
    const bool wake = file.full && file.waiting < kQueued;
    hold.unlock();
    if (wake) room_.notify_all();
    return true;
}

Result<DeflatePool::Outcome> DeflatePool::Ended(const File& file) {
    const std::lock_guard hold(lock_);
    if (!file.done) return Fail("zip {}: not deflated yet", file.path);
    if (!file.status) return std::unexpected(file.status.error());
    return file.outcome;
}

void DeflatePool::Work(int level) {
    ZipDeflater deflater(level);
    std::string read(kReadBuffer, '\0');
    std::unique_lock hold(lock_);
    while (true) {
        work_.wait(hold, [&] { return stop_ || !queued_.empty(); });
        if (stop_) return;
        auto file = std::move(queued_.front());
        queued_.pop_front();
        hold.unlock();
        Deflate(*file, deflater, read);
        hold.lock();
    }
}

bool DeflatePool::Hand(File& file, std::string& piece) {
    bool wake = false;
    {
        std::unique_lock hold(lock_);
        file.full = true;
        room_.wait(hold, [&] { return stop_ || file.waiting < kQueued; });
        file.full = false;
        if (stop_) return false;
        file.waiting += piece.size();
        file.pieces.push_back(std::move(piece));
        wake = readerWaits_;
    }
    piece.clear();
    if (wake) ready_.notify_one();
    return true;
}

void DeflatePool::Deflate(File& file, ZipDeflater& deflater, std::string& read) {
    deflater.Reset();
    Status status;
    std::string piece;
    const int fd = file.fd.get();
    if (file.size > read.size()) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t left = file.size;
    while (left > 0 && status) {
        // A file that compresses well may take long to fill a piece: a stop ends it here.
        if (stopping_.load(std::memory_order_relaxed)) return;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, read.size()));
        const ssize_t n = ::read(fd, read.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            status = Fail("read {}: {}", file.path, std::strerror(errno));
            break;
        }
        if (n == 0) break;  // shrank meanwhile
        left -= static_cast<std::uint64_t>(n);
        status = deflater.Data({read.data(), static_cast<std::size_t>(n)}, piece);
        if (status && piece.size() >= kPiece && !Hand(file, piece)) return;
    }
    if (status) status = deflater.Finish(piece);
    file.fd.Close();
    if (status && !piece.empty() && !Hand(file, piece)) return;
    bool wake = false;
    {
        const std::lock_guard hold(lock_);
        file.status = std::move(status);
        file.outcome = {deflater.Crc(), deflater.Size()};
        file.done = true;
        wake = readerWaits_;
    }
    if (wake) ready_.notify_one();
}

}  // namespace qvhub::files
