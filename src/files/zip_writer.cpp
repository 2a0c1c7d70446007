#include "files/zip_writer.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace qvhub::files {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kNeeds20 = 20;
constexpr std::uint16_t kNeeds45 = 45;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 45;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTime = 0x5455;

void U16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void U32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void U64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t Clamp32(std::int64_t t) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, kMax32));
}

// The extended time stamp: the modification time in UTC, which DOS times lack.
void TimeExtra(std::string& s, std::uint32_t unixTime) {
    U16(s, kExtraTime);
    U16(s, 5);
    s.push_back(1);
    U32(s, unixTime);
}

}  // namespace

std::uint32_t DosDateTime(std::int64_t unixSeconds) {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    if (unixSeconds < 315532800 || !::localtime_r(&t, &tm) || tm.tm_year < 80)
        return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00
    const int year = std::min(tm.tm_year - 80, 127);
    const std::uint32_t date = static_cast<std::uint32_t>(year << 9 | (tm.tm_mon + 1) << 5 |
                                                          tm.tm_mday);
    const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 |
                                                          tm.tm_sec / 2);
    return date << 16 | time;
}

ZipDeflater::ZipDeflater(int level) {
    if (deflateInit2(&z_, std::clamp(level, 0, 9), Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK)
        zReady_ = true;
    chunk_.resize(64 * 1024);
}

ZipDeflater::~ZipDeflater() {
    if (zReady_) deflateEnd(&z_);
}

void ZipDeflater::Reset() {
    if (zReady_) deflateReset(&z_);
    crc_ = 0;
    size_ = 0;
}

Status ZipDeflater::Deflate(std::span<const char> data, int flush, std::string& out) {
    if (!zReady_) return Fail("zip: deflate unavailable");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (true) {
        z_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
        z_.avail_out = static_cast<uInt>(chunk_.size());
        const int rc = deflate(&z_, flush);
        if (rc == Z_STREAM_ERROR) return Fail("zip: deflate failed");
        out.append(chunk_.data(), chunk_.size() - z_.avail_out);
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
            return {};
    }
}

Status ZipDeflater::Data(std::span<const char> data, std::string& out) {
    // zlib counts in uInt; feed large spans in pieces.
    while (!data.empty()) {
        const auto piece = data.first(std::min<std::size_t>(data.size(), 1u << 30));
        crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()),
                                                static_cast<uInt>(piece.size())));
        size_ += piece.size();
        if (auto s = Deflate(piece, Z_NO_FLUSH, out); !s) return s;
        data = data.subspan(piece.size());
    }
    return {};
}

Status ZipDeflater::Finish(std::string& out) { return Deflate({}, Z_FINISH, out); }

ZipWriter::ZipWriter(int level) : deflater_(level) {}

ZipWriter::~ZipWriter() = default;

void ZipWriter::Put(std::string& out, std::string_view bytes) {
    out.append(bytes);
    offset_ += bytes.size();
}

void ZipWriter::Deflated(const std::string& out, std::size_t from) {
    const auto n = out.size() - from;
    offset_ += n;
    central_.back().compressed += n;
}

Status ZipWriter::Begin(const ZipEntryInfo& info, std::string& out) {
    if (finished_) return Fail("zip: archive already finished");
    if (open_) {
        if (auto s = End(out); !s) return s;
    }
    if (info.name.empty() || info.name.size() > kMax16) return Fail("zip: bad entry name");
    if (!info.folder && !deflater_.Ready()) return Fail("zip: deflate unavailable");
    Central c;
    c.name = info.name;
    c.dosTime = DosDateTime(info.modTime);
    c.unixTime = Clamp32(info.modTime);
    c.mode = info.mode;
    c.folder = info.folder;
    c.offset = offset_;
    c.zip64Local = !info.folder && info.sizeHint >= kZip64FileSize;

    std::string h;
    U32(h, kLocalSig);
    U16(h, c.zip64Local ? kNeeds45 : kNeeds20);
    U16(h, static_cast<std::uint16_t>(kFlagUtf8 | (info.folder ? 0 : kFlagDescriptor)));
    U16(h, info.folder ? kMethodStore : kMethodDeflate);
    U32(h, c.dosTime);
    U32(h, 0);  // CRC, sizes: a folder has none, a file's follow its data
    U32(h, c.zip64Local ? kMax32 : 0);
    U32(h, c.zip64Local ? kMax32 : 0);
    U16(h, static_cast<std::uint16_t>(c.name.size()));
    U16(h, static_cast<std::uint16_t>(9 + (c.zip64Local ? 20 : 0)));
    h += c.name;
    TimeExtra(h, c.unixTime);
    if (c.zip64Local) {
        U16(h, kExtraZip64);
        U16(h, 16);
        U64(h, 0);
        U64(h, 0);
    }
    Put(out, h);
    central_.push_back(std::move(c));
    if (!info.folder) {
        deflater_.Reset();
        open_ = true;
        raw_ = false;
    }
    return {};
}

Status ZipWriter::Data(std::span<const char> data, std::string& out) {
    if (!open_ || raw_) return Fail("zip: no file entry open");
    const auto from = out.size();
    auto s = deflater_.Data(data, out);
    Deflated(out, from);
    return s;
}

Status ZipWriter::Raw(std::string_view deflated, std::string& out) {
    if (!open_ || (!raw_ && deflater_.Size() > 0)) return Fail("zip: no file entry open");
    raw_ = true;
    const auto from = out.size();
    out.append(deflated);
    Deflated(out, from);
    return {};
}

Status ZipWriter::End(std::string& out) {
    if (!open_) return {};
    if (raw_) return Fail("zip: {} ended without its CRC", central_.back().name);
    const auto from = out.size();
    auto s = deflater_.Finish(out);
    Deflated(out, from);
    if (!s) return s;
    return End(deflater_.Crc(), deflater_.Size(), out);
}

Status ZipWriter::End(std::uint32_t crc, std::uint64_t size, std::string& out) {
    if (!open_) return Fail("zip: no file entry open");
    open_ = false;
    raw_ = false;
    auto& c = central_.back();
    c.crc = crc;
    c.size = size;
    const bool big = c.size >= kMax32 || c.compressed >= kMax32;
    if (big && !c.zip64Local) return Fail("zip: {} grew past 4 GiB while it was read", c.name);
    std::string d;
    U32(d, kDescriptorSig);
    U32(d, c.crc);
    if (c.zip64Local) {
        U64(d, c.compressed);
        U64(d, c.size);
    } else {
        U32(d, static_cast<std::uint32_t>(c.compressed));
        U32(d, static_cast<std::uint32_t>(c.size));
    }
    Put(out, d);
    return {};
}

Status ZipWriter::Finish(std::string& out) {
    if (finished_) return {};
    if (auto s = End(out); !s) return s;
    finished_ = true;
    const std::uint64_t cdStart = offset_;
    for (const auto& c : central_) {
        const bool sizeBig = c.size >= kMax32 || c.zip64Local;
        const bool compBig = c.compressed >= kMax32 || c.zip64Local;
        const bool offBig = c.offset >= kMax32;
        std::string z64;
        if (sizeBig) U64(z64, c.size);
        if (compBig) U64(z64, c.compressed);
        if (offBig) U64(z64, c.offset);
        const bool needs64 = !z64.empty();
        std::string h;
        U32(h, kCentralSig);
        U16(h, kMadeByUnix);
        U16(h, needs64 ? kNeeds45 : kNeeds20);
        U16(h, static_cast<std::uint16_t>(kFlagUtf8 | (c.folder ? 0 : kFlagDescriptor)));
        U16(h, c.folder ? kMethodStore : kMethodDeflate);
        U32(h, c.dosTime);
        U32(h, c.crc);
        U32(h, compBig ? kMax32 : static_cast<std::uint32_t>(c.compressed));
        U32(h, sizeBig ? kMax32 : static_cast<std::uint32_t>(c.size));
        U16(h, static_cast<std::uint16_t>(c.name.size()));
        U16(h, static_cast<std::uint16_t>(9 + (needs64 ? 4 + z64.size() : 0)));
        U16(h, 0);  // comment
        U16(h, 0);  // disk
        U16(h, 0);  // internal attributes
        U32(h, (c.mode << 16) | (c.folder ? 0x10u : 0u));
        U32(h, offBig ? kMax32 : static_cast<std::uint32_t>(c.offset));
        h += c.name;
        TimeExtra(h, c.unixTime);
        if (needs64) {
            U16(h, kExtraZip64);
            U16(h, static_cast<std::uint16_t>(z64.size()));
            h += z64;
        }
        Put(out, h);
    }
    const std::uint64_t cdSize = offset_ - cdStart;
    const std::uint64_t count = central_.size();
    const bool end64 = count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32;
    std::string e;
    if (end64) {
        const std::uint64_t end64At = offset_;
        U32(e, kEnd64Sig);
        U64(e, 44);
        U16(e, kMadeByUnix);
        U16(e, kNeeds45);
        U32(e, 0);
        U32(e, 0);
        U64(e, count);
        U64(e, count);
        U64(e, cdSize);
        U64(e, cdStart);
        U32(e, kEnd64LocatorSig);
        U32(e, 0);
        U64(e, end64At);
        U32(e, 1);
    }
    U32(e, kEndSig);
    U16(e, 0);
    U16(e, 0);
    U16(e, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
    U16(e, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
    U32(e, cdSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdSize));
    U32(e, cdStart >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdStart));
    U16(e, 0);
    Put(out, e);
    return {};
}

}  // namespace qvhub::files
