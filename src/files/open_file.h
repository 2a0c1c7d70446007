#pragma once

// Opening a file in the browser: the open dispatcher (video player page, online office
// editor, or the file inline) and the handlers of signed-in users in front of it.

#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::files {

// Whether the extension is played in the player page.
bool IsVideoExt(std::string_view ext);

// The address the player page loads: the request's scheme (its Referer, else the port its
// Host names) and Host, then the signed-in download or, with a share ID, the share download.
std::string PlayerUrl(const web::Context& c, std::string_view path, std::string_view shareId);

// The open dispatcher. The caller has checked the path; mayChange decides whether the
// office editor opens for editing; a share ID (the argument, else the query's "shareID")
// makes the player load the share download. Anything but a regular file is answered 404 before it is opened in a
// way that could block. Writes the answer.
void TryOpenFile(web::Context& c, std::string_view user, const std::string& path, bool signedIn,
                 bool mayChange, std::string_view shareId = {});

void OpenFileGet(web::Context& c);
void OpenFile(web::Context& c);

}  // namespace qvhub::files
