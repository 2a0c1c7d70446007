#pragma once

// Uploads into the file manager and the questions a client asks before uploading. The
// handlers register themselves; these are the pieces of their form reading.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

// "time" of UploadFileData: missing or empty is 0, anything but a whole number fails.
Result<std::int64_t> BindUploadTime(const web::Fields& fields);

// The folder a folder upload's part names in its raw Content-Disposition value (the
// first filename="..." less its last element, "/" and "\" both separating); "." for none.
std::string UploadRelativeFolder(std::string_view disposition);

// A part's file name reduced to its last element ("/" and "\" both separating).
std::string UploadFileName(std::string_view partFileName);

// UploadFileData bound from a form or a JSON body: "path" as far as it was read, and the
// binding's error when there was one.
struct UploadFileData {
    std::string Path;
    std::int64_t Time = 0;
};
Result<UploadFileData> BindUploadFileData(web::Context& c, std::string& pathRead);

}  // namespace qvhub::files
