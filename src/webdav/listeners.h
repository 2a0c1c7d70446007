#pragma once

// The two WebDAV listeners (HTTPS slot and HTTP slot of the "dav" settings), each with a
// server and worker pool of its own so the service's own WebDAV browser, which waits on
// them from web requests, never starves the web server's pool or the other way round.

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace qvhub::webdav {

// Runs one listener ("https" with conf/cert.pem and conf/key.pem, anything else plain);
// returns once it listens or failed. A missing certificate leaves the slot stopped.
Status StartWebdavService(std::int64_t port, std::string_view protocol);
// Stops the "https" or "http" listener; nothing when it is not running.
void StopWebdav(std::string_view mode);
// The running flags.
bool DavHttpsRunning();
bool DavHttpRunning();
// Starts each slot whose switch is on, after a port check.
void StartWebdavAll();

}  // namespace qvhub::webdav
