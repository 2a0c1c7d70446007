#pragma once

// The plain-text editor: a file shown in an editing page and written back whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::files {

// Larger files are not put into the editor: the page holds the whole text.
inline constexpr std::size_t kMaxEditedText = std::size_t(8) << 20;

// The whole file, or the empty text when it cannot be opened or read (a line on standard
// output says why).
std::string ReadFile(const std::string& path);

void OpenText(web::Context& c);
void SaveText(web::Context& c);

}  // namespace qvhub::files
