#pragma once

// A zip archive writer without I/O: every call appends the archive's next bytes to the
// caller's buffer, which the caller writes out as it likes. Entries are folders (stored,
// no data) and files (deflated, sizes and CRC in a data descriptor after the data), so
// nothing is ever rewritten and the output can go to any append-only sink. ZIP64 records
// are written where a size, an offset or the entry count needs them. A file's content may
// be deflated elsewhere (ZipDeflater, on any thread) and handed in with Raw and End.

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::files {

struct ZipEntryInfo {
    std::string name;            // "/" separated; a folder's ends in "/"
    std::int64_t modTime = 0;    // Unix seconds
    std::uint32_t mode = 0;      // st_mode: kind and permission bits
    bool folder = false;
    std::uint64_t sizeHint = 0;  // a file's expected size: decides its ZIP64 layout
};

// One file's content as a raw deflate stream, with its CRC and size: the part of an entry
// that needs no archive offsets, so files can be deflated side by side.
class ZipDeflater {
  public:
    explicit ZipDeflater(int level = 1);
    ~ZipDeflater();
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    bool Ready() const { return zReady_; }
    // Starts a new file.
    void Reset();
    // Content, compressed as it comes; the deflated bytes are appended to out.
    Status Data(std::span<const char> data, std::string& out);
    // The rest of the deflate stream.
    Status Finish(std::string& out);
    std::uint32_t Crc() const { return crc_; }
    std::uint64_t Size() const { return size_; }

  private:
    Status Deflate(std::span<const char> data, int flush, std::string& out);

    z_stream z_{};
    bool zReady_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::string chunk_;
};

class ZipWriter {
  public:
    // level: zlib's 0 (store in deflate blocks) to 9.
    explicit ZipWriter(int level = 1);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts an entry (ending the one before, for a folder there is nothing more to add).
    Status Begin(const ZipEntryInfo& info, std::string& out);
    // A file's content, compressed as it comes.
    Status Data(std::span<const char> data, std::string& out);
    // Ends the current file entry: the rest of the deflate stream and the descriptor.
    Status End(std::string& out);
    // A file's content deflated by a ZipDeflater of the same level, in its order; then End
    // with that deflater's CRC and size.
    Status Raw(std::string_view deflated, std::string& out);
    Status End(std::uint32_t crc, std::uint64_t size, std::string& out);
    // The central directory and the end records. Nothing may follow.
    Status Finish(std::string& out);

    std::uint64_t BytesOut() const { return offset_; }
    std::size_t Entries() const { return central_.size(); }

    // Sizes from which a file's entry takes the ZIP64 form from the start: deflate may
    // grow incompressible data by a little, so the switch comes well below 4 GiB.
    static constexpr std::uint64_t kZip64FileSize = 0xF0000000ull;

  private:
    struct Central {
        std::string name;
        std::uint32_t dosTime = 0;
        std::uint32_t unixTime = 0;
        std::uint32_t mode = 0;
        bool folder = false;
        bool zip64Local = false;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    void Put(std::string& out, std::string_view bytes);
    // Counts what the deflater appended to out from `from` on.
    void Deflated(const std::string& out, std::size_t from);

    ZipDeflater deflater_;
    bool open_ = false;  // a file entry awaits End
    bool raw_ = false;   // its content comes through Raw
    bool finished_ = false;
    std::uint64_t offset_ = 0;
    std::vector<Central> central_;
};

// The DOS date and time (local time; before 1980 counts as 1980-01-01).
std::uint32_t DosDateTime(std::int64_t unixSeconds);

}  // namespace qvhub::files
