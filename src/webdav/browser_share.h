#pragma once

// Share visitors in the WebDAV browser: the link's checks and its owner as the acting user.

#include <optional>
#include <string>
#include <string_view>

#include "files/share_visitor.h"
#include "web/context.h"

namespace qvhub::webdav {

// The visitor of a share link asking for path, or nullopt once the refusal is answered
// ({"errCode": 1, "errMsg": the link's text}). The path comes back cleaned and inside the
// shared folder.
std::optional<files::ShareVisitor> ShareActor(web::Context& c, std::string_view shareId,
                                              std::string_view path, std::string_view sessionUser);

// Whether path lies inside the shared root where both really are on disk (links
// resolved) within the owner's WebDAV space.
bool HeldInsideShare(std::string_view owner, std::string_view root, std::string_view path);

// Installs the share page's WebDAV branch (files::SetWebdavShare).
void InstallShareBrowser();

}  // namespace qvhub::webdav
