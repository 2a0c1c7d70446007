#include "files/webdav_seam.h"

#include <mutex>
#include <utility>

namespace qvhub::files {
namespace {

std::mutex webdavSeamMutex;
WebdavStatFn statFn;
DavListenersFn listenersFn;
WebdavShareFn shareFn;

}  // namespace

void SetWebdavStat(WebdavStatFn fn) {
    std::lock_guard lock(webdavSeamMutex);
    statFn = std::move(fn);
}

void SetWebdavShare(WebdavShareFn fn) {
    std::lock_guard lock(webdavSeamMutex);
    shareFn = std::move(fn);
}

bool ServeWebdavShare(web::Context& c, const WebdavShareVisit& visit) {
    WebdavShareFn fn;
    {
        std::lock_guard lock(webdavSeamMutex);
        fn = shareFn;
    }
    if (!fn) return false;
    fn(c, visit);
    return true;
}

void SetDavListeners(DavListenersFn fn) {
    std::lock_guard lock(webdavSeamMutex);
    listenersFn = std::move(fn);
}

Result<DavObject> WebdavStat(std::string_view user, std::string_view path) {
    WebdavStatFn fn;
    {
        std::lock_guard lock(webdavSeamMutex);
        fn = statFn;
    }
    if (!fn) return Fail("webdav service is not available");
    return fn(user, path);
}

DavListeners DavListenersRunning() {
    DavListenersFn fn;
    {
        std::lock_guard lock(webdavSeamMutex);
        fn = listenersFn;
    }
    return fn ? fn() : DavListeners{};
}

}  // namespace qvhub::files
