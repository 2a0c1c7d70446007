#include "sync/dav_stat.h"
namespace qvhub::sync {
Result<gohttp::File> ReadStatReply(std::string_view, std::string_view) { return Fail("stub"); }
}
