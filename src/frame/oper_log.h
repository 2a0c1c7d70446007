#pragma once

// The operation-log page: fifteen entries a page with a row of at most five page buttons.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvhub::frame {

inline constexpr std::int64_t kLogPageSize = 15;

// The pager of one request, apart from the rendering.
struct LogPager {
    std::int64_t page = 1;  // the page asked of the log
    std::array<std::string, 5> buttons;
    std::array<bool, 5> current{};  // the button whose text is the requested text
    std::array<bool, 5> shown{};
    std::string prevPage, nextPage;
    bool prevActive = false, nextActive = false;
    bool firstLast = false;  // the first-page and last-page buttons
    std::string endPage;
};

// The page number of a "page" text: a decimal integer, else 1.
std::int64_t ParseLogPage(std::string_view pageText);

// pageText is the "page" parameter as received ("" when absent); total the log's size.
LogPager MakeLogPager(std::string_view pageText, std::size_t total);

// "DEBUG", "INFO", "WARN", "ERROR" for levels 0 to 3, else "".
std::string_view LogLevelName(int level);

}  // namespace qvhub::frame
