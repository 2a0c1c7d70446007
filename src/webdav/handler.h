#pragma once

// The WebDAV protocol handler of one account: RFC 4918 classes 1 and 2 on the account's
// file system and lock store, plus GETSPACE, PATCH and PATCHSTAT. It works on the web
// engine's plain request and reply; bodies are read and written piece by piece.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "web/context.h"
#include "webdav/file_system.h"
#include "webdav/lock_system.h"

namespace qvhub::webdav {

// How a method ended: status 0 means it wrote its own reply; any other status is
// answered with its status text. error is empty on success.
struct MethodResult {
    int status = 0;
    std::string error;
};

// What a DELETE does with the item before it goes (the gate's recycle copy), called after
// the locks are confirmed. Moved: the item is gone already; Answered: the reply is written.
enum class Kept { Nothing, Copied, Moved, Answered };
using KeepFn = std::function<Kept(web::Context&, FileSystem&, const std::string& name)>;

class Handler {
  public:
    Handler(std::shared_ptr<FileSystem> fs, std::shared_ptr<LockSystem> ls, std::string prefix = {},
            platform::Clock& clock = platform::SystemClock());

    // Serves one request. prefix: the prefix in force for this request (the gate's web
    // route gives its own); none: Prefix.
    void ServeHTTP(web::Context& c, std::optional<std::string_view> prefix = std::nullopt,
                   const KeepFn* keep = nullptr) const;

    std::string Prefix;
    std::shared_ptr<FileSystem> fileSystem;
    std::shared_ptr<LockSystem> lockSystem;
    // Called once after each reply with the request and the error of the method.
    std::function<void(const web::Request&, const std::string& error)> Logger;

  private:
    struct Req {
        web::Context& c;
        const web::Request& req;
        std::string prefix;  // in force for this request
        const KeepFn* keep = nullptr;
    };
    MethodResult Dispatch(Req& r) const;
    MethodResult HandleOptions(Req& r) const;
    MethodResult HandleGetHeadPost(Req& r) const;
    MethodResult HandleDelete(Req& r) const;
    MethodResult HandlePut(Req& r) const;
    MethodResult HandleMkcol(Req& r) const;
    MethodResult HandleCopyMove(Req& r) const;
    MethodResult HandleLock(Req& r) const;
    MethodResult HandleUnlock(Req& r) const;
    MethodResult HandlePropfind(Req& r) const;
    MethodResult HandleProppatch(Req& r) const;
    MethodResult HandleGetSpace(Req& r) const;
    MethodResult HandlePatch(Req& r) const;
    MethodResult HandlePatchStat(Req& r) const;

    // The shared steps.
    std::optional<std::string> StripPrefix(const Req& r, std::string_view path) const;
    MethodResult ConfirmLocks(Req& r, const std::string& src, const std::string& dst,
                              Release& release) const;
    MethodResult TempLock(Instant now, const std::string& name, std::string& token) const;
    Instant Now() const;

    platform::Clock* clock_;
};

// Reason texts, with the WebDAV codes' own.
std::string StatusText(int status);
// "0", "1", "infinity"; anything else is invalid (nullopt).
std::optional<int> ParseDepth(std::string_view text);
// A URL path with every byte outside letters, digits and -_.~$&+,/:;=@ percent-encoded.
std::string EscapeHrefPath(std::string_view path);

struct ParsedUrl {
    std::string host;  // "host:port" as written; empty for a path alone
    std::string path;  // percent-decoded
};
// An absolute URL or an absolute path, as "Destination" and If-header tags carry them.
std::optional<ParsedUrl> ParseUrl(std::string_view text);

}  // namespace qvhub::webdav
