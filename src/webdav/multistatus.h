#pragma once

// Reader of 207 multistatus replies (PROPFIND answers of any WebDAV server), fed piece by
// piece as the reply arrives. Elements are matched by local name whatever their prefix;
// each <response> is handed over as soon as it closes, so a listing of any length is
// read in bounded memory. No document type declarations, no entities.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qvhub::webdav {

// The properties of one propstat that clients read; the rest by name in `other`.
struct DavProps {
    std::optional<std::string> displayName;
    std::optional<std::string> contentLength;  // getcontentlength, as sent
    std::optional<std::string> lastModified;   // getlastmodified, as sent
    std::optional<std::string> contentType;
    std::optional<std::string> etag;
    std::optional<std::string> creationDate;
    bool collection = false;  // resourcetype holds a collection element
    // Other properties: local name and text content (kept up to kMaxOtherProps).
    std::vector<std::pair<std::string, std::string>> other;
};

struct DavPropstat {
    int status = 0;  // the status line's code, 0 when absent or unreadable
    DavProps props;
};

struct DavResponse {
    std::string href;  // the first href, as sent (escaped, maybe a full URL)
    int status = 0;    // the response's own status, 0 when it has none
    std::vector<DavPropstat> propstat;

    // The properties reported with status 200, or nullptr.
    const DavProps* Ok() const;
};

struct MultistatusLimits {
    std::size_t maxDepth = 64;           // element nesting
    std::size_t maxText = 64 * 1024;     // text of one element
    std::size_t maxPropstats = 16;       // per response
    std::uint64_t maxBody = 0;           // whole reply; 0 for no limit
};

inline constexpr std::size_t kMaxOtherProps = 32;

// Takes each response in document order; an error stops the reading with it.
using ResponseFn = std::function<Status(DavResponse&& response)>;

class MultistatusReader {
  public:
    explicit MultistatusReader(ResponseFn onResponse, MultistatusLimits limits = {});
    ~MultistatusReader();
    MultistatusReader(const MultistatusReader&) = delete;
    MultistatusReader& operator=(const MultistatusReader&) = delete;

    // Consumes every byte given unless the reply is refused.
    Result<std::size_t> Put(std::span<const std::uint8_t> bytes);
    Result<std::size_t> Put(std::string_view bytes);
    // End of the reply: it must have been one whole multistatus document.
    Status Finish();

    std::size_t Responses() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole reply at once.
Result<std::vector<DavResponse>> ReadMultistatus(std::string_view body,
                                                 MultistatusLimits limits = {});

// "HTTP/1.1 200 OK" -> 200; 0 when the text is not a status line.
int ParseStatusLine(std::string_view line);

// The path of an href (a full URL or an absolute path) with its escapes undone;
// nullopt for a bad escape or a path holding a NUL.
std::optional<std::string> HrefPath(std::string_view href);

}  // namespace qvhub::webdav
