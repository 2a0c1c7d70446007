#pragma once

#include "web/context.h"

namespace qvhub::frame {

// The settings page (setting.html) or, with t = "/api", its JSON form.
void SettingGet(web::Context& c);

}  // namespace qvhub::frame
