#pragma once

// The file-manager page and its JSON listing ("file-management/*t", and through the API
// "get-dirList" and "get-fileList"), with the breadcrumb above a listing.

#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace qvhub::files {

// One step of the breadcrumb; its JSON keys are its field names.
struct PreDirInfo {
    std::string Path;     // up to and including this step, with a trailing "/"
    std::string AbsPath;  // the steps shown so far, from below the user's root
    std::string Name;
    bool operator==(const PreDirInfo&) const = default;
};

// The steps of path below the user's root string (steps at or above the root are left
// out). Empty for a path holding "|".
std::vector<PreDirInfo> Breadcrumb(std::string_view path, std::string_view rootString);

// The folder above a listed path: "/a/b" gives "/a", "/a" gives "/", "/a/b/" gives "/a/b".
std::string PrevPath(std::string_view path);

// Sort codes "1" to "6" stay; anything else is "0".
std::string SortCode(std::string_view sort);

// "page" n asks for the first n x 20 rows; anything that is not a whole number above 0
// asks for everything (0).
int PageLimit(std::string_view page);

// FileManagementGet.
void FileManagementGet(web::Context& c);

}  // namespace qvhub::files
