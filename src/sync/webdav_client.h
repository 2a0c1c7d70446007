#pragma once

// The WebDAV client of sync tasks on channel 1: file information by PROPFIND of depth 0,
// collections by MKCOL and files by a streamed PUT. It signs in with whichever of Basic
// and Digest the server asks for, and keeps one connection (one handle) per client.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "platform/error.h"
#include "sync/peer_client.h"

namespace qvhub::sync {

struct DavTimings {
    std::chrono::milliseconds connect{10'000};
    std::chrono::seconds stall{60};            // no byte moved either way
    std::chrono::milliseconds request{60'000};  // PROPFIND and MKCOL; PUT has no overall limit
};

// A local file opened for a PUT: what getStream found.
struct LocalStream {
    std::string path;
    std::uint64_t size = 0;
};

// The file as a stream: its stat error, an "Open" error for a folder or a file that does
// not open.
Result<LocalStream> GetStream(const std::string& path);

class WebdavClient {
  public:
    // root: the server's address (a path prefix allowed); password: sent as given.
    WebdavClient(std::string root, std::string user, std::string password, DavTimings timings = {});

    Result<gohttp::File> Stat(std::string_view path);
    // Makes the missing parent collections, then PUTs the file: 200, 201 or 204.
    Status WriteStream(std::string_view path, const LocalStream& stream, mode_t mode);
    Status MkdirAll(std::string_view path, mode_t mode);

    // Requests sent so far (authentication round trips of the library not counted).
    std::uint64_t Requests() const { return requests_; }

  private:
    Result<core::HttpResponse> Send(core::HttpRequest r);
    std::string Url(std::string_view path) const;
    Status Mkcol(const std::string& path);

    std::string root_, user_, password_;
    DavTimings timings_;
    core::HttpAuth auth_ = core::HttpAuth::None;  // chosen at the server's first challenge
    std::set<std::string> collections_;  // known to exist: no MKCOL for them again
    std::uint64_t requests_ = 0;
    core::HttpClient http_;
};

// A PUT of the local file through the client (no modification time is sent); failures
// are logged and answered.
Status UploadWebdavFile(WebdavClient& client, const std::string& remotePath,
                        const std::string& localPath);

// "/" separated, runs of "/" as one, always starting with "/".
std::string CleanDavPath(std::string_view path);

}  // namespace qvhub::sync
