#pragma once

#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::frame {

// The sign-in link token of a stored password digest: a 32-character digest rearranged
// in two fixed steps; any other text is its own token. The sign-in undoes the same steps.
std::string MakeLinkToken(std::string_view digest);

// The settings page (setting.html) or, with t = "/api", its JSON form.
void SettingGet(web::Context& c);

}  // namespace qvhub::frame
