#pragma once

#include <string_view>

#include "web/context.h"

namespace qvhub::frame {

// A value the pages may put into a CSS background-size: a number with a CSS unit
// ("100%", "320px", "1.5em") or one of the keywords "auto", "cover", "contain".
bool IsCssSize(std::string_view text);

void UpdateWebBackground(web::Context& c);
void GetWebBackground(web::Context& c);
void UpdateLoginPage(web::Context& c);
void OpenUserDefineJpg(web::Context& c);

}  // namespace qvhub::frame
