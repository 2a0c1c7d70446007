#pragma once

// Files shown in the browser rather than downloaded, and the writes of the editors: the
// pieces the open dispatcher, the text editor and the office endpoints share.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

// The extension of a path's last element, lower-cased; "null" for a name without ".".
std::string FileExt(std::string_view path);

// The last element of a path.
std::string BaseName(std::string_view path);

// Content types a browser would run as script in our origin (HTML, SVG, XML, JavaScript).
bool IsActiveType(std::string_view contentType);

// Sends a file inline: content type from the extension (else from its first bytes),
// Last-Modified, conditional requests and byte ranges. It carries nosniff, and an active
// type goes out as plain text, so a user's file never runs in the application's origin.
// 404 with {"filePath", "err"} when the file does not open.
void SendInline(web::Context& c, const std::string& path);

// Replaces a file's whole content through a temporary file renamed over it, so a failed
// save keeps the old content. Links are followed to the file they name; the file keeps
// its mode (and, where allowed, its owner).
Status ReplaceFileContent(const std::string& path, std::string_view data);

}  // namespace qvhub::files
