#pragma once

// The owner's side of share links: the list (page and JSON), adding, changing, stopping,
// restarting and deleting a link, and the public base address share addresses start with.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "files/share_links.h"
#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

inline constexpr std::string_view kAutoShareName = "自动分享文件";
inline constexpr std::string_view kMsgValidTime = "有效期不是数字(0-3600)";
inline constexpr std::string_view kMsgEditError = "edit error";
inline constexpr std::int64_t kMaxValidDays = 3600;
inline constexpr std::int64_t kMaxEditValue = 10;

// A whole decimal number from 0 to max; nothing else (no sign, no fraction, not empty).
std::optional<std::int64_t> BoundedNumber(std::string_view text, std::int64_t max);

// "长期" without expiry, "已过期" from the expiry second on, else the local deadline.
std::string DeadTimeText(std::int64_t updateTime, std::int64_t expireDays, std::int64_t now);

// What the row of a link shows of its path: the size in bytes (-1 missing, 0 folder) for a
// local link; nothing known for a WebDAV link whose stat failed.
struct LinkStat {
    std::int64_t realSize = 0;
    bool statFailed = false;
};

// One row of the list; contains says whether the viewer passes "share get" on the path.
nlohmann::ordered_json LinkRow(const ShareLinkFileList& link, const LinkStat& stat, bool contains,
                               std::int64_t now);
// The leading row standing for the auto-added links.
nlohmann::ordered_json AutoAddedRow(std::size_t count);

// The base address when the setting is empty: derived from the Referer, else loopback on
// the web port. Shorter than 10 characters gives the empty text.
struct BaseAddressInputs {
    std::string setting;
    std::int64_t webPort = 0;
    std::string referer;
    std::int64_t httpPort = 0;
    std::int64_t httpsPort = 0;
};
std::string ShareBaseAddress(const BaseAddressInputs& in);

// The stored form of an administrator's base address: scheme "://" host[:port]; empty
// stays empty. An address that is neither absolute nor an absolute path fails.
Result<std::string> StoredShareUrl(std::string_view value);

}  // namespace qvhub::files
