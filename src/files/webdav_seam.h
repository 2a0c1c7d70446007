#pragma once

// What the favourites and the file-access pages need of the WebDAV server: a look-up in a
// user's WebDAV space and whether its two listeners run. The WebDAV module installs its
// own functions at start; until then look-ups fail and the listeners count as stopped.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.h"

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

void SetWebdavStat(WebdavStatFn fn);
void SetDavListeners(DavListenersFn fn);

Result<DavObject> WebdavStat(std::string_view user, std::string_view path);
DavListeners DavListenersRunning();

}  // namespace qvhub::files
