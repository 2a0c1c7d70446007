#pragma once

// The file information of a PROPFIND of depth 0, read from its multistatus reply.

#include <string_view>

#include "platform/error.h"
#include "sync/peer_client.h"

namespace qvhub::sync {

// The first response with properties of status 200; an error when there is none.
Result<gohttp::File> ReadStatReply(std::string_view body, std::string_view path);

}  // namespace qvhub::sync
