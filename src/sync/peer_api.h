#pragma once

// The peer sync routes ("/get-filesync-token", "/file-stat", "/read-dir", "/remove-all",
// "/mkdir-all", "/upload-http-file"); the handlers register themselves by name.

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qvhub::sync {

// Names a folder listing leaves out: a leading "." or "$", and the system files of a
// drive root.
bool IsHiddenSyncName(std::string_view name);

// The file record of the replies, keys in alphabetical order.
nlohmann::ordered_json FileStatJson(const std::string& name, const struct stat& st);

}  // namespace qvhub::sync
