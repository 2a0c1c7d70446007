#pragma once

// What the favourites and the file-access pages need of the WebDAV server: a look-up in a
// user's WebDAV space and whether its two listeners run. The WebDAV module installs its
// own functions at start; until then look-ups fail and the listeners count as stopped.

#include <cstdint>
#include <functional>
#include <string_view>

#include <string>

#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

struct DavObject {
    bool isDir = false;
    std::int64_t size = 0;  // -1: the entry is gone
};

using WebdavStatFn = std::function<Result<DavObject>(std::string_view user, std::string_view path)>;
struct DavListeners {
    bool https = false;  // davHttpsRunning, the first listener
    bool http = false;   // davHttpRunning, the second listener
};
using DavListenersFn = std::function<DavListeners()>;

// A share visitor of a WebDAV link on the share page: the owner's WebDAV space is read
// through the WebDAV browser's client.
struct WebdavShareVisit {
    std::string id;
    std::string owner;
    std::string root;  // the shared root as stored
    std::string path;  // the effective path, cleaned and inside the root
    bool asked = false;  // the visitor named a path below the root
    bool edit = false;
    std::string action;
};
using WebdavShareFn = std::function<void(web::Context&, const WebdavShareVisit&)>;

void SetWebdavStat(WebdavStatFn fn);
void SetWebdavShare(WebdavShareFn fn);
// False when no WebDAV module installed its function.
bool ServeWebdavShare(web::Context& c, const WebdavShareVisit& visit);
void SetDavListeners(DavListenersFn fn);

Result<DavObject> WebdavStat(std::string_view user, std::string_view path);
DavListeners DavListenersRunning();

}  // namespace qvhub::files
