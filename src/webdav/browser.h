#pragma once

// The WebDAV browser's core: each user's client (`WebdavClients()`), the choice of the
// listener, a folder read into listing rows, the name search and the rows' paging. The
// handlers of the browser's pages build on these.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_list.h"
#include "files/listing.h"
#include "platform/error.h"
#include "webdav/dav_client.h"

namespace qvhub::webdav {

// The listener the browser uses and how to sign in there; nothing of it is logged.
struct ClientChoice {
    bool running = false;
    std::string wanted;   // "https" or "http"
    std::string base;     // "<protocol>://127.0.0.166:<port>/"
};
ClientChoice ChooseListener(const core::DavData& dav, bool httpsRunning, bool httpRunning);

// LoginWebdavUser: makes the user's client against the chosen listener; on failure the
// user's entry is emptied and the error is "https webdav service is stop" (or http).
Status LoginWebdavUser(std::string_view user);
// The user's client, made first when there is none.
Result<std::shared_ptr<DavClient>> ClientOf(std::string_view user);
// The client already made, or nullptr.
std::shared_ptr<DavClient> ExistingClient(std::string_view user);

// A listing row of an entry in folder.
files::FileInfo RowOf(const DavEntry& entry, std::string_view folder);

struct DirInfo {
    std::vector<files::FileInfo> rows;
    std::string sortName;
    std::string error;  // empty on success
};
// GetWebdavDirInfo: kind "folder", "file" or anything else for all; sort "1".."6".
DirInfo GetWebdavDirInfo(std::string_view user, std::string_view folder, std::string_view sort,
                         std::string_view kind);
// The same over entries already read (the part without I/O).
DirInfo ArrangeEntries(std::vector<DavEntry> entries, std::string_view folder,
                       std::string_view sort, std::string_view kind);

struct SearchAnswer {
    int count = 0;
    std::string message;
    std::vector<files::FileInfo> rows;
};
// FindFiles below folder, depth first, hidden names neither matched nor entered; budget
// <= 0 never ends the search. From "/" the kernel's /proc, /sys and /dev are not entered.
using ReadDirFn = std::function<Result<std::vector<DavEntry>>(std::string_view folder)>;
SearchAnswer FindFiles(const ReadDirFn& readDir, std::string_view folder, std::string_view keyword,
                       int budget, bool wholeMachine);
// The user's WebDAV "/" is the machine's own.
bool WholeMachineAccount(std::string_view user);

// WebdavStat for the file pages (made the user's client first when there is none).
Result<DavEntry> WebdavStat(std::string_view user, std::string_view path);

// The breadcrumb rows of a shown path: /a/b gives {/a/, a} and {/a/b/, b}.
std::vector<files::PreDirInfo> DavBreadcrumb(std::string_view path);
// The parent folder, "/"-separated: /a/b gives /a, /a and / give /.
std::string DavPrevPath(std::string_view path);

struct Page {
    std::size_t offset = 0;
    std::size_t count = 0;  // rows on this page
    bool paged = true;
    bool morePage = false;
    std::int64_t nextPage = 2;
};
// The page of 20 rows that "page" asks for; without "page" the API gets every row.
Page PageOf(std::optional<std::string_view> page, bool api, std::size_t rows);

}  // namespace qvhub::webdav

namespace qvhub::webdav {

// The playback "Range" header: only "bytes=first-last" is taken (a first that is not a
// number counts as 0, a last that is not a number or not below size as size - 1); any
// other form, or none, is nullopt: the whole file.
struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};
std::optional<ByteRange> PlaybackRange(std::string_view header, std::int64_t size);

// Content-Disposition of a file (RFC 6266: a quoted plain fallback and the UTF-8 name).
std::string Disposition(std::string_view kind, std::string_view fileName);

}  // namespace qvhub::webdav
