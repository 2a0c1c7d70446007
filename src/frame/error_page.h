#pragma once

#include <string_view>

#include "web/context.h"

namespace qvhub::frame {

// The error page with a message, status 200; the caller stops after it.
void ErrorGet(web::Context& c, std::string_view message);

}  // namespace qvhub::frame
