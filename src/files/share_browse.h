#pragma once

// What share visitors read: the shared-folder page ("share-fileManagement/*t") and the
// single shared file opened or downloaded by its share ID.

#include <string_view>
#include <vector>

#include "files/file_list.h"
#include "web/context.h"

namespace qvhub::files {

// The breadcrumb of a shared folder: the steps of path, those the shared root begins with
// left out, so the first step is the shared folder itself.
std::vector<PreDirInfo> ShareBreadcrumb(std::string_view path, std::string_view root);

// Whether the reply carries the whole file (what a download is counted by).
bool SentWholeFile(const web::Context& c);

void ShareFileManagement(web::Context& c);
void OnlineShareFile(web::Context& c);
void DownloadShareFile(web::Context& c);

}  // namespace qvhub::files
