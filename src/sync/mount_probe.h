#pragma once

// The small WebDAV client that checks a network drive's server before its mount program
// starts: OPTIONS for the DAV classes, PROPFIND of depth 0 for the root collection, and
// the GETSPACE method for total and free bytes. Basic sign-in, every request within a
// time limit, redirects refused, the server's certificate accepted as it is (mount
// programs are started with the same choice).

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "platform/error.h"

namespace qvhub::sync {

// One entry of a PROPFIND answer, named relative to the folder asked about.
struct DavEntry {
    std::string Name;
    std::string ResourceType;  // "collection", "redirectref" or empty
    std::string RefTarget;
    std::string CreationDate;
    std::string LastModified;
    std::string Etag;  // one pair of enclosing quotes removed
    std::string ContentLength;
};

struct Dnode {
    std::string Name;
    bool IsDir = false;
    std::chrono::system_clock::time_point Mtime{};
    std::chrono::system_clock::time_point Ctime{};
    std::uint64_t Size = 0;
};

struct DavSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

class DavClient {
  public:
    DavClient(std::string serverUrl, std::string username, std::string password,
              std::chrono::milliseconds requestLimit = std::chrono::seconds(5));

    // The server answers as WebDAV (class 1 or 2) and its root is a collection.
    Status Mount();
    Result<Dnode> Stat(std::string_view path);
    Result<std::vector<DavEntry>> PropFind(std::string_view path, int depth,
                                           const std::vector<std::string>& names);
    Result<std::vector<DavEntry>> PropFindWithRedirect(std::string_view path, int depth,
                                                       const std::vector<std::string>& names);
    Result<DavSpace> GetSpace();

    const std::set<std::string>& DavClasses() const { return davClasses_; }
    const std::string& BasePath() const { return basePath_; }

  private:
    struct Answer {
        core::HttpResponse response;
        // Set for a status outside 200 to 299: the status line and the Location header.
        std::optional<std::pair<long, std::string>> davError;
    };
    Result<Answer> Send(std::string method, std::string_view path, core::HttpHeaders headers,
                        std::string body = {});

    std::string serverUrl_, username_, password_;
    std::chrono::milliseconds requestLimit_;
    std::set<std::string> davClasses_;
    std::string basePath_;
    std::optional<std::pair<long, std::string>> lastDavError_;  // of the last PROPFIND
    bool prepared_ = false;
    core::HttpClient http_;
};

// The User-Agent of every probe request: product, version, system and architecture.
const std::string& DavUserAgent();

// Parts of the client that need no server.
std::string DavDirName(std::string_view path);
// The entry name of an href relative to prefix; nullopt rejects the entry.
std::optional<std::string> StripHrefPrefix(std::string_view href, std::string_view prefix);
// RFC 3339 in UTC with "Z", or one of the three HTTP date forms; the zero time otherwise.
std::chrono::system_clock::time_point ParseDavTime(std::string_view text);
// The SPACE header: "total,free" in decimal, nothing trimmed.
Result<DavSpace> ParseSpaceHeader(std::string_view header);
std::string StripQuotes(std::string_view text);

}  // namespace qvhub::sync
