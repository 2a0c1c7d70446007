#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::web {

// A file tree served under a URL prefix.
class StaticSource {
  public:
    virtual ~StaticSource() = default;
    // Answers the path below the prefix (starting "/"); false when there is no such file,
    // which the caller turns into the fallback.
    virtual bool Serve(Context& c, std::string_view rel) const = 0;
};

// A folder on disk; folders are never listed.
std::shared_ptr<const StaticSource> DiskStatic(std::filesystem::path root);
// The embedded store below one of its directories ("static"); folders are never listed.
std::shared_ptr<const StaticSource> EmbeddedStatic(std::string top);

// Content type by file name extension; empty when unknown.
std::string MimeByExtension(std::string_view name);
// "/a/../b/./c" -> "/b/c"; always starts with "/", never climbs above it.
std::string CleanPath(std::string_view path);
// An HTTP date (RFC 7231) and its parse.
std::string HttpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Whether a list of entity tags names the reply's own; weak tags match only when weak
// comparison is allowed.
bool ListHasETag(std::string_view list, const std::string* etag, bool weak);

// A single "bytes=" range of content of `size` bytes. nullopt: serve whole (bad set when
// the range cannot be satisfied: 416).
struct ByteRange {
    std::uint64_t start = 0, length = 0;
};
std::optional<ByteRange> ParseRange(std::string_view header, std::uint64_t size, bool& bad);

// Answers content of a known size and modification time: conditional requests (304, 412),
// a single byte range (206, 416), HEAD. The body comes from the open file or the bytes.
void ServeBytes(Context& c, std::string_view name, std::int64_t modTime, std::string bytes);
void ServeFileDescriptor(Context& c, std::string_view name, std::int64_t modTime,
                         std::shared_ptr<const int> fd, std::uint64_t size);

}  // namespace qvhub::web
