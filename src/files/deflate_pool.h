#pragma once

// DeflatePool: files deflated side by side on a few threads and handed back in the order
// they were added, so an archive's writer can lay them down one after another. Memory is
// bounded per file: a worker whose file has `kQueued` bytes of deflated data waiting stops
// until the writer has taken some. The caller bounds how many files are in flight.
//
// Threads: the workers, and one caller that adds files and takes their data (Add and Next
// are for that one thread). All shared state is under `lock_`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/zip_writer.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace qvhub::files {

class DeflatePool {
  public:
    struct File;
    static constexpr std::size_t kQueued = 2 * 1024 * 1024;
    // Files this small are deflated by the caller at once: handing them over would cost
    // more than deflating them.
    static constexpr std::size_t kInline = 4096;

    // workers: at least 1 and at most the cores this process may run on (0 for those), and
    // fewer while other archives' pools hold the process-wide share.
    DeflatePool(unsigned workers, int level);
    ~DeflatePool();  // stops the workers; files not yet taken are dropped
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

    // Queues `size` bytes of the open file for deflating (the size seen at the start is
    // what is packed, whatever the file does meanwhile); a small file is deflated here.
    std::shared_ptr<File> Add(platform::UniqueFd fd, std::string path, std::uint64_t size);

    // The file's next piece of deflated data, waiting for it; false once it has all been
    // taken (then Ended says how the file ended).
    bool Next(File& file, std::string& piece);
    struct Outcome {
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
    };
    Result<Outcome> Ended(const File& file);

  private:
    void Work(int level);
    void Deflate(File& file, ZipDeflater& deflater, std::string& read);
    // Hands a piece to the writer, waiting while the file has too much waiting.
    bool Hand(File& file, std::string& piece);

    std::mutex lock_;
    std::condition_variable work_;   // idle workers: a file queued, stop
    std::condition_variable room_;   // workers whose file is full: room freed, stop
    std::condition_variable ready_;  // the caller: a piece or an end
    bool readerWaits_ = false;
    std::deque<std::shared_ptr<File>> queued_;
    bool stop_ = false;
    std::atomic<bool> stopping_ = false;  // stop_, read without the lock
    unsigned slots_ = 0;
    std::vector<std::thread> threads_;
    ZipDeflater own_;  // the caller's, for small files
    std::string ownRead_;
};

// The cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();

}  // namespace qvhub::files
