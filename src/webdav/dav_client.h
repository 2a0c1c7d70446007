#pragma once

// The WebDAV browser's client: it talks to the service's own WebDAV listener over
// loopback, signed in as one user, so the listener's gate applies that user's roots and
// rights to everything the browser does. Requests of one user may run at once: each takes
// an HTTP client of its own from the user's small pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "platform/error.h"
#include "web/request_rules.h"

namespace qvhub::webdav {

struct DavEntry {
    std::string name;
    bool isDir = false;
    std::int64_t size = 0;
    std::int64_t modTime = 0;  // Unix seconds; 0 when the listener's time was unreadable
};

// A GET answer about to be relayed: its status and headers. False stops the transfer.
using DavHeadFn = std::function<bool(long status, const core::HttpHeaders& headers)>;

class DavClient final : public web::WebdavClient {
  public:
    // base ends with "/".
    DavClient(std::string base, std::string user, std::string password);

    const std::string& Base() const { return base_; }

    Result<std::vector<DavEntry>> ReadDir(std::string_view path);
    Result<DavEntry> Stat(std::string_view path);
    // The whole file, refused above limit bytes.
    Result<std::string> Read(std::string_view path, std::size_t limit);
    // The file's bytes to sink. head sees the accepted status first (200, or 206 for a
    // range); a range asks "bytes=first-last" (last < 0: to the end) and, when the
    // listener ignores it, skips and cuts the 200 body itself.
    struct Range {
        std::int64_t first = 0;
        std::int64_t length = 0;  // <= 0: to the end
    };
    Status ReadStream(std::string_view path, const DavHeadFn& head, const core::BodySink& sink,
                      std::optional<Range> range = std::nullopt);
    // PUT of bytes; a missing parent is made and the PUT sent once more.
    Status Write(std::string_view path, std::string bytes);
    // PUT of a file's content, after making the parent folders.
    Status WriteFile(std::string_view path, const std::filesystem::path& file);
    Status Mkdir(std::string_view path);
    Status MkdirAll(std::string_view path);
    // A missing entry counts as removed.
    Status Remove(std::string_view path);
    Status Rename(std::string_view from, std::string_view to, bool overwrite);
    Status Copy(std::string_view from, std::string_view to, bool overwrite);

    // The address of a path: every segment escaped.
    std::string Url(std::string_view path) const;

  private:
    class Lease;
    Lease Take();
    Result<core::HttpResponse> Send(core::HttpRequest request);
    Result<long> Mkcol(std::string_view path);
    Status CopyMove(std::string_view op, std::string_view method, std::string_view from,
                    std::string_view to, bool overwrite);
    Result<std::vector<DavEntry>> Propfind(std::string_view op, std::string_view path, int depth);

    std::string base_;
    std::string user_;
    std::string password_;
    std::mutex davPoolMutex_;  // idle_
    std::vector<std::unique_ptr<core::HttpClient>> idle_;
};

// "/a b/c" -> "/a%20b/c": each segment percent-escaped, "/" kept.
std::string EscapePath(std::string_view path);

// The browser's path rule: every "\" becomes "/", then each "//" becomes "/" in one
// left-to-right pass.
std::string NormaliseBrowserPath(std::string_view path);

}  // namespace qvhub::webdav
