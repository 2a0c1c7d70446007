#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace qvhub::web {

// One service-log line per request: status, time taken, client, method and path. The
// values of query parameters that carry secrets are replaced by "***".
Handler RequestLogger();
// The path and query as the log shows them.
std::string LoggedTarget(const Request& r);

// A handler that throws answers 500 and the service goes on.
Handler Recovery();

// Access-Control-Allow-Origin (with credentials) for the service's own origin and the
// listed origins, and the allowed headers and methods on every reply. Never ends a request.
Handler Cors(std::vector<std::string> allowedOrigins);

}  // namespace qvhub::web
