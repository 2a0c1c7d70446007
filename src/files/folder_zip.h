#pragma once

// ZipFolder: a folder's tree packed into a zip archive on disk. The walk queues files to a
// DeflatePool and writes their entries in its own order as they come back, so the archive
// is the same whatever the number of workers; memory stays at a few files per worker
// whatever the tree holds.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::files {

struct ZipFolderOptions {
    // A symbolic link in the tree is packed as the file it leads to only when this
    // answers true for the link's path; otherwise it is left out. Links are never
    // descended into.
    std::function<bool(const std::string& linkPath)> followLink;
    int level = 1;
    // Files deflated at once: 0 for the cores this process may run on (never more).
    unsigned workers = 0;
};

// The entry names' start: the folder's own name and "/" (nothing for a folder path that
// ends in "/" or has no usable last element, so names then begin below the folder).
std::string ZipTopName(std::string_view folderPath);

// Packs the folder into the archive path (a file there is replaced once the archive is
// complete). Entries come in depth-first order, names in byte order within each folder,
// every folder before its content with an entry of its own; special files and the archive
// itself are left out. A failure leaves no archive and answers the error.
Status ZipFolder(const std::string& folderPath, const std::string& archivePath,
                 const ZipFolderOptions& options = {});

}  // namespace qvhub::files
