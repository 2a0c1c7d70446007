#pragma once

#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::frame {

// (0, "success") or (1, the message of the first bad item).
struct PortListCheck {
    int code = 0;
    std::string message;
};
// One item: a port, or a range "a-b" with b not below a.
PortListCheck parsePerPort(std::string_view item);
// A list of items joined by ",".
PortListCheck parseMappingPort(std::string_view list);

// Where a typed temporary-storage folder leads: a folder whose text ends in "tmpStorage"
// stands for its parent (base), and the storage is base + "/tmpStorage" with "\" as "/"
// and "//" as "/" (path).
struct TmpStorageTarget {
    std::string base;
    std::string path;
};
TmpStorageTarget TmpStorageTargetFor(std::string_view folder);

// The shortest age limit of the temporary storage, in seconds.
inline constexpr std::int64_t kMinTmpStorageTime = 60;

void UpdateLogConfig(web::Context& c);
void UpdatePortConfig(web::Context& c);
void UpdateTmpStorage(web::Context& c);

}  // namespace qvhub::frame
