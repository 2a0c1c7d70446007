#pragma once

// The online upgrade's state text, shown by the home and about pages and written by the
// upgrade handlers; one lock kept with the value.

#include <string>
#include <string_view>

namespace qvhub::frame {

// The text that means a download may be started.
inline constexpr std::string_view kUpgradeIdle = "在线更新";

std::string UpgradeMessage();
void SetUpgradeMessage(std::string text);
// The text for a page: an empty text becomes kUpgradeIdle first, under the same lock.
std::string UpgradeMessageForPage();

}  // namespace qvhub::frame
