#pragma once

// The WebDAV browser's relay of a listener's file to the browser, and the transfers that
// the share pages of the file manager call for WebDAV links.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "web/context.h"
#include "webdav/dav_client.h"

namespace qvhub::webdav {

// Sets the reply's headers once the listener's answer is accepted and gives the status
// (and the length, when known) of the streamed reply.
using RelayHead = std::function<int(long status, const core::HttpHeaders& headers,
                                    std::optional<std::uint64_t>& length)>;

struct RelayOutcome {
    bool started = false;     // the reply head went out
    std::string readError;    // the listener refused before any byte (nothing sent)
    std::string copyError;    // the relay broke off after the head
    std::uint64_t sent = 0;
};

// GET of path through client, relayed to the browser through the streamed reply.
RelayOutcome RelayFile(web::Context& c, DavClient& client, std::string_view path,
                       std::optional<DavClient::Range> range, const RelayHead& head);

// WebdavDownloadStream: path of user's WebDAV space as an attachment; true when the whole
// file went out (not for a failure, a HEAD or a part).
bool WebdavDownloadStream(web::Context& c, std::string_view user, std::string_view path);
// WebdavDownloadFolderByName: the folder download page.
void WebdavDownloadFolderByName(web::Context& c, std::string_view user, std::string_view path,
                                std::string_view shareId);
// TryOpenWebdavFile: the player page for a video, else the file shown inline.
void TryOpenWebdavFile(web::Context& c, std::string_view user, std::string_view path, bool signedIn);
// ReadWebdavFile: the whole file for the text editor, at most 100 MiB.
Result<std::string> ReadWebdavFile(std::string_view user, std::string_view path);

}  // namespace qvhub::webdav
