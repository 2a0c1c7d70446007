#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "web/assets.h"
#include "web/form.h"

namespace qvhub::web {
namespace {

std::shared_ptr<const int> OwnFd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

std::string Sniff(std::string_view head) {
    for (unsigned char ch : head)
        if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f') || ch == 0x7f)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

void LocalRedirect(Context& c, std::string location) {
    if (!c.request.rawQuery.empty()) location += "?" + c.request.rawQuery;
    c.reply.SetHeader("Location", std::move(location));
    c.reply.status = 301;
    c.reply.body.clear();
    c.reply.file.reset();
    c.reply.written = true;
}

// A folder URL without its final slash gets one; a file URL with one loses it.
bool FixSlash(Context& c, bool isDir) {
    const auto& url = c.request.path;
    const bool slash = !url.empty() && url.back() == '/';
    if (isDir && !slash) {
        LocalRedirect(c, EscapeUrlPath(url + "/"));
        return true;
    }
    if (!isDir && slash) {
        LocalRedirect(c, EscapeUrlPath(url.substr(0, url.size() - 1)));
        return true;
    }
    return false;
}

enum class Cond { None, True, False };

}  // namespace

bool ListHasETag(std::string_view list, const std::string* etag, bool weak) {
    if (!etag || etag->empty()) return false;
    std::string_view own = *etag;
    if (own.starts_with("W/")) {
        if (!weak) return false;
        own.remove_prefix(2);
    }
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.starts_with("W/")) {
            if (!weak) continue;
            item.remove_prefix(2);
        }
        if (item == own) return true;
    }
    return false;
}

namespace {

// Applies the conditional headers; true when the reply is decided already.
bool Preconditions(Context& c, std::int64_t modTime) {
    const auto& req = c.request;
    const bool getOrHead = req.method == "GET" || req.method == "HEAD";
    const std::string* etag = c.reply.FindHeader("ETag");
    if (auto im = FindHeaderField(req.headers, "If-Match")) {
        if (*im != "*" && !ListHasETag(*im, etag, false)) {
            c.reply.status = 412;
            c.reply.written = true;
            return true;
        }
    } else if (auto ius = FindHeaderField(req.headers, "If-Unmodified-Since")) {
        auto t = ParseHttpDate(*ius);
        if (t && modTime > 0 && modTime > *t) {
            c.reply.status = 412;
            c.reply.written = true;
            return true;
        }
    }
    if (auto inm = FindHeaderField(req.headers, "If-None-Match")) {
        if (*inm == "*" || ListHasETag(*inm, etag, true)) {
            c.reply.status = getOrHead ? 304 : 412;
            c.reply.written = true;
            if (getOrHead) c.reply.DelHeader("Content-Type");
            return true;
        }
    } else if (auto ims = FindHeaderField(req.headers, "If-Modified-Since"); ims && getOrHead) {
        auto t = ParseHttpDate(*ims);
        if (t && modTime > 0 && modTime <= *t) {
            c.reply.status = 304;
            c.reply.DelHeader("Content-Type");
            c.reply.written = true;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ByteRange> ParseRange(std::string_view header, std::uint64_t size, bool& bad) {
    bad = false;
    if (!header.starts_with("bytes=")) return std::nullopt;
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) return std::nullopt;  // several: whole
    auto dash = header.find('-');
    if (dash == std::string_view::npos) {
        bad = true;
        return std::nullopt;
    }
    auto num = [](std::string_view s, std::uint64_t& out) {
        while (!s.empty() && s.front() == ' ')
            s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size();
    };
    auto first = header.substr(0, dash), last = header.substr(dash + 1);
    std::uint64_t a = 0, b = 0;
    if (first.find_first_not_of(' ') == std::string_view::npos) {
        // Suffix range: the last b bytes.
        if (!num(last, b)) {
            bad = true;
            return std::nullopt;
        }
        // Nothing to take the last bytes of: an empty file has no satisfiable range.
        if (b == 0 || size == 0) {
            bad = true;
            return std::nullopt;
        }
        b = std::min(b, size);
        return ByteRange{size - b, b};
    }
    if (!num(first, a) || a >= size) {
        bad = true;
        return std::nullopt;
    }
    if (last.find_first_not_of(' ') == std::string_view::npos) return ByteRange{a, size - a};
    if (!num(last, b) || b < a) {
        bad = true;
        return std::nullopt;
    }
    b = std::min(b, size - 1);
    return ByteRange{a, b - a + 1};
}

namespace {

// Headers, conditions and range for content of a known size; the range to send or
// nullopt when the reply is decided already.
std::optional<ByteRange> Prepare(Context& c, std::string_view name, std::int64_t modTime,
                                 std::uint64_t size, std::string_view head) {
    auto& reply = c.reply;
    if (!reply.FindHeader("Content-Type")) {
        auto type = MimeByExtension(name);
        reply.SetHeader("Content-Type", type.empty() ? Sniff(head.substr(0, 512)) : type);
    }
    if (modTime > 0) {
        // Most requests of a thread are for the same few files: the text of the last
        // time is kept.
        thread_local std::int64_t lastTime = 0;
        thread_local std::string lastText;
        if (modTime != lastTime) {
            lastText = HttpDate(modTime);
            lastTime = modTime;
        }
        reply.SetHeader("Last-Modified", lastText);
    }
    if (Preconditions(c, modTime)) return std::nullopt;
    reply.SetHeader("Accept-Ranges", "bytes");
    reply.status = 200;
    reply.written = true;
    ByteRange whole{0, size};
    const std::string* range = FindHeaderField(c.request.headers, "Range");
    if (!range) return whole;
    if (auto ifRange = FindHeaderField(c.request.headers, "If-Range")) {
        auto t = ParseHttpDate(*ifRange);
        if (!t || modTime <= 0 || *t != modTime) return whole;
    }
    bool bad = false;
    auto r = ParseRange(*range, size, bad);
    if (bad) {
        reply.status = 416;
        reply.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
        reply.body = "invalid range: failed to overlap\n";
        return std::nullopt;
    }
    if (!r) return whole;
    reply.status = 206;
    reply.SetHeader("Content-Range", "bytes " + std::to_string(r->start) + "-" +
                                         std::to_string(r->start + r->length - 1) + "/" +
                                         std::to_string(size));
    return r;
}

// Small files as last read, so a busy page's scripts and icons cost one status call
// instead of open, status, read and close. Every use compares the file's status with the
// copy's: a file written, replaced or touched since is read afresh.
class SmallFileCache {
  public:
    static constexpr std::size_t kFileMax = 64 * 1024;
    static constexpr std::size_t kEntriesMax = 1024;
    static constexpr std::size_t kBytesMax = 16 << 20;

    // Copies the kept bytes into out while the lock is held: the reply needs its own
    // copy anyway, and the threads do not all count references on the same entry.
    bool CopyOut(const std::string& path, const struct stat& st, std::string& out) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !Same(it->second.st, st)) return false;
        out.assign(*it->second.bytes);
        return true;
    }

    void Put(const std::string& path, const struct stat& st,
             std::shared_ptr<const std::string> bytes) {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(path); it != entries_.end()) {
            total_ -= it->second.bytes->size();
            entries_.erase(it);
        }
        // Full: start over rather than track ages; the files come back on their next use.
        if (entries_.size() >= kEntriesMax || total_ + bytes->size() > kBytesMax) {
            entries_.clear();
            total_ = 0;
        }
        total_ += bytes->size();
        entries_.emplace(path, Entry{st, std::move(bytes)});
    }

    // A file changed within the last seconds may change again without its times moving
    // (they tick coarsely), so only a file left alone for a while is kept.
    static bool Settled(const struct stat& st) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto ns = [](const timespec& t) {
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        const auto before = ns(now) - 2'000'000'000;
        return ns(st.st_mtim) < before && ns(st.st_ctim) < before;
    }

    static bool Same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

  private:
    struct Entry {
        struct stat st;
        std::shared_ptr<const std::string> bytes;
    };
    mutable std::mutex mutex_;  // guards entries_ and total_
    std::unordered_map<std::string, Entry> entries_;
    std::size_t total_ = 0;
};

// The whole of a small regular file, when it is still the file st describes afterwards.
std::shared_ptr<const std::string> ReadWhole(int fd, const struct stat& st) {
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        done += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !SmallFileCache::Same(st, after)) return nullptr;
    return bytes;
}

class DiskSource : public StaticSource {
  public:
    explicit DiskSource(std::filesystem::path root) : root_(std::move(root)) {}

    bool Serve(Context& c, std::string_view rel) const override {
        if (c.request.path.ends_with("/index.html")) {
            LocalRedirect(c, "./");
            return true;
        }
        const std::string name = CleanPath(rel);
        // Joined as text: a path object's parse of its parts costs more than the stat.
        std::string full = root_.native();
        if (!full.empty() && full.back() != '/') full += '/';
        full.append(name, 1);
        if (struct stat st {}; ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (std::string bytes; cache_.CopyOut(full, st, bytes)) {
                if (FixSlash(c, false)) return true;
                ServeBytes(c, name, st.st_mtime, std::move(bytes));
                return true;
            }
        }
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        auto owned = OwnFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            owned.reset();
            auto index = std::filesystem::path(full) / "index.html";
            struct stat ist {};
            if (::stat(index.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) return false;
            if (FixSlash(c, true)) return true;
            return SendFile(c, index, "index.html");
        }
        if (!S_ISREG(st.st_mode)) return false;
        if (FixSlash(c, false)) return true;
        if (static_cast<std::uint64_t>(st.st_size) <= SmallFileCache::kFileMax &&
            SmallFileCache::Settled(st)) {
            if (auto bytes = ReadWhole(fd, st)) {
                cache_.Put(full, st, bytes);
                ServeBytes(c, name, st.st_mtime, *bytes);
                return true;
            }
        }
        ServeFileDescriptor(c, name, st.st_mtime, std::move(owned),
                            static_cast<std::uint64_t>(st.st_size));
        return true;
    }

  private:
    static bool SendFile(Context& c, const std::filesystem::path& path, std::string_view name) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        auto owned = OwnFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        ServeFileDescriptor(c, name, st.st_mtime, std::move(owned),
                            static_cast<std::uint64_t>(st.st_size));
        return true;
    }

    std::filesystem::path root_;
    mutable SmallFileCache cache_;
};

class EmbeddedSource : public StaticSource {
  public:
    explicit EmbeddedSource(std::string top) : top_(std::move(top)) {}

    bool Serve(Context& c, std::string_view rel) const override {
        if (c.request.path.ends_with("/index.html")) {
            LocalRedirect(c, "./");
            return true;
        }
        std::string name = top_ + CleanPath(rel);
        if (name.ends_with('/')) name.pop_back();
        if (const auto* f = asset::FindStored(name)) {
            if (FixSlash(c, false)) return true;
            return SendStored(c, *f);
        }
        // A folder is served only through its index page, never listed.
        if (!asset::AssetDir(name)) return false;
        if (FixSlash(c, true)) return true;
        const auto* index = asset::FindStored(name + "/index.html");
        return index && SendStored(c, *index);
    }

  private:
    // Sends the stored gzip stream as it is when the client takes gzip and wants the
    // whole file; otherwise decompresses it once.
    static bool SendStored(Context& c, const asset::StoredFile& f) {
        c.reply.AddHeader("Vary", "Accept-Encoding");
        const std::string* enc = FindHeaderField(c.request.headers, "Accept-Encoding");
        const bool gzipOk = enc && enc->find("gzip") != std::string::npos &&
                            !FindHeaderField(c.request.headers, "Range");
        if (gzipOk) {
            auto type = MimeByExtension(f.name);
            if (type.empty()) {
                auto bytes = asset::DecompressAsset(f.gz, f.name);
                type = Sniff(bytes ? std::string_view(*bytes).substr(0, 512) : "");
            }
            c.reply.SetHeader("Content-Type", type);
            auto r = Prepare(c, f.name, f.modTime, f.gz.size(), "");
            if (!r) return true;
            c.reply.SetHeader("Content-Encoding", "gzip");
            c.reply.body.assign(reinterpret_cast<const char*>(f.gz.data()), f.gz.size());
            return true;
        }
        auto bytes = asset::DecompressAsset(f.gz, f.name);
        if (!bytes) {
            c.String(500, bytes.error().message + "\n");
            return true;
        }
        ServeBytes(c, f.name, f.modTime, std::move(*bytes));
        return true;
    }

    std::string top_;
};

}  // namespace

std::shared_ptr<const StaticSource> DiskStatic(std::filesystem::path root) {
    return std::make_shared<DiskSource>(std::move(root));
}

std::shared_ptr<const StaticSource> EmbeddedStatic(std::string top) {
    return std::make_shared<EmbeddedSource>(std::move(top));
}

std::string MimeByExtension(std::string_view name) {
    static const std::unordered_map<std::string, std::string> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    auto slash = name.find_last_of('/');
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    const auto extView = name.substr(dot);
    char ext[8];
    if (extView.size() > sizeof ext) return {};  // longer than any known extension
    for (std::size_t i = 0; i < extView.size(); ++i)
        ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extView[i])));
    auto it = types.find(std::string(ext, extView.size()));
    return it == types.end() ? std::string() : it->second;
}

std::string CleanPath(std::string_view path) {
    // The usual path is clean already: "/" and names without empty, "." or ".." parts.
    const bool clean = path.starts_with('/') && path.find("//") == std::string_view::npos &&
                       path.find("/.") == std::string_view::npos &&
                       (path.size() == 1 || !path.ends_with('/'));
    if (clean) return std::string(path);
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto piece = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(piece);
    }
    std::string out = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::string HttpDate(std::int64_t unixSeconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                      tm.tm_mday, months[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return buf;
    }
    // Every request of a file has one: built by hand, the formatted print costs more.
    std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
    auto two = [&](std::size_t at, int v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, days[tm.tm_wday]);
    two(5, tm.tm_mday);
    out.replace(8, 3, months[tm.tm_mon]);
    two(12, year / 100);
    two(14, year % 100);
    two(17, tm.tm_hour);
    two(20, tm.tm_min);
    two(23, tm.tm_sec);
    return out;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    std::tm tm{};
    const std::string s(text);
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') {
        tm = {};
        end = ::strptime(s.c_str(), "%A, %d-%b-%y %H:%M:%S GMT", &tm);
        if (!end || *end != '\0') {
            tm = {};
            end = ::strptime(s.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
            if (!end || *end != '\0') return std::nullopt;
        }
    }
    return static_cast<std::int64_t>(::timegm(&tm));
}

void ServeBytes(Context& c, std::string_view name, std::int64_t modTime, std::string bytes) {
    auto r = Prepare(c, name, modTime, bytes.size(), bytes);
    if (!r) return;
    if (r->start != 0 || r->length != bytes.size()) bytes = bytes.substr(r->start, r->length);
    c.reply.file.reset();
    c.reply.body = std::move(bytes);
}

void ServeFileDescriptor(Context& c, std::string_view name, std::int64_t modTime,
                         std::shared_ptr<const int> fd, std::uint64_t size) {
    std::string head;
    if (MimeByExtension(name).empty() && !c.reply.FindHeader("Content-Type")) {
        head.resize(512);
        auto n = ::pread(*fd, head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    auto r = Prepare(c, name, modTime, size, head);
    if (!r) return;
    c.reply.body.clear();
    c.reply.file = FileBody{std::move(fd), r->start, r->length};
}

}  // namespace qvhub::web
