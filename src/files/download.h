#pragma once

// Files sent to the browser as attachments, and folders packed into zip archives in the
// temporary storage ("gzip-folder", then "download-folder"), or in the browser itself
// ("download-local-folder").

#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "web/context.h"

namespace qvhub::files {

// Content-Disposition for an attachment: a plain quoted fallback name and the exact name
// as UTF-8 (RFC 6266), so no byte of a file name can break the header.
std::string AttachmentDisposition(std::string_view fileName);

// The path's own name: its last "/"-separated element, trailing "/" removed.
std::string DownloadName(std::string_view path);

// DownloadFileStream: the file at a path taken as it stands (a path the gate has read
// already, never decoded again): the
// attachment headers, then ranges, conditional requests and HEAD by the engine's file
// responder; a path that is no readable regular file is redirected to "/404".
void SendAttachment(web::Context& c, const std::string& path);

// The folder below the temporary storage that holds a user's archives; empty for a user
// name that cannot be a single folder name.
std::string ArchiveRoot(std::string_view tmpStorage, std::string_view user);

// The granted directory (file manager or WebDAV, of any user; whole-machine grants
// aside) that overlaps the archive area, where archives of one user would be open to
// another; empty when there is none. Paths are compared as they lie on disk.
std::string ArchiveAreaExposedTo(const core::TotalAllData& live, std::string_view archiveArea);

// DownloadLocalFolderByName: the browser-side folder download page.
void DownloadLocalFolderByName(web::Context& c, std::string_view user,
                               const std::string& folderPath, std::string_view shareId);

}  // namespace qvhub::files
