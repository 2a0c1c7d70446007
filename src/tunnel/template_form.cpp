#include "tunnel/template_form.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/file_utils.h"
#include "core/ports.h"
#include "core/values.h"

namespace qvhub::tunnel {
namespace {

Scaled Scale(std::uint64_t bytes, int topShift) {
    static constexpr const char* kUnits[] = {"", "K", "M", "G", "T", "E"};
    for (int shift = topShift; shift >= 10; shift -= 10) {
        const std::uint64_t unit = 1ull << shift;
        if (bytes != 0 && bytes % unit == 0 && bytes / unit <= 1024)
            return {bytes / unit, kUnits[shift / 10]};
    }
    return {bytes, ""};
}

// Digits only, 0..max.
bool ParseBounded(std::string_view text, std::uint64_t max, std::uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// A size text with an optional unit; negative values and values above `max` refused.
Result<std::uint64_t> SizeField(std::string_view name, const std::string& text, std::uint64_t max) {
    auto bytes = core::FormatStrRetBytes(text);
    if (!bytes) return Fail("{} is error:{}", name, bytes.error().message);
    if (*bytes < 0) return Fail("{} is error:negative value", name);
    if (static_cast<std::uint64_t>(*bytes) > max) return Fail("{} is error:above {}", name, max);
    return static_cast<std::uint64_t>(*bytes);
}

}  // namespace

Scaled ScaleSpeed(std::uint64_t bytes) { return Scale(bytes, 30); }
Scaled ScaleVolume(std::uint64_t bytes) { return Scale(bytes, 50); }

std::string LocalDate(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "";
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<std::int64_t> LocalMidnight(std::string_view date) {
    if (auto utc = core::ConvertDateToSeconds(date); !utc) return std::unexpected(utc.error());
    std::tm tm{};
    tm.tm_year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 +
                 (date[3] - '0') - 1900;
    tm.tm_mon = (date[5] - '0') * 10 + (date[6] - '0') - 1;
    tm.tm_mday = (date[8] - '0') * 10 + (date[9] - '0');
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return Fail("date out of range");
    return static_cast<std::int64_t>(t);
}

Result<TemplateValues> ParseTemplateForm(
    const std::function<std::string(std::string_view)>& field) {
    TemplateValues v;
    v.remark = field("remark");
    v.token = field("token");
    if (v.token.empty()) return Fail("token is null");

    constexpr std::uint64_t kSpeedMax = std::numeric_limits<std::uint32_t>::max();
    const auto up = field("uploadSpeed");
    if (up.empty()) return Fail("uploadSpeed is null");
    auto upload = SizeField("uploadSpeed", up, kSpeedMax);
    if (!upload) return std::unexpected(upload.error());
    v.uploadSpeed = static_cast<std::uint32_t>(*upload);

    const auto down = field("downloadSpeed");
    if (down.empty()) return Fail("downloadSpeed is null");
    auto download = SizeField("downloadSpeed", down, kSpeedMax);
    if (!download) return std::unexpected(download.error());
    v.downloadSpeed = static_cast<std::uint32_t>(*download);

    std::uint64_t n = 0;
    const auto mapping = field("mappingNum");
    if (mapping.empty()) return Fail("mappingNum is null");
    if (!ParseBounded(mapping, 65535, &n)) return Fail("mappingNum is error");
    v.mappingNum = static_cast<std::uint16_t>(n);
    if (!ParseBounded(field("totalConnectNum"), 65535, &n)) return Fail("totalConnectNum is error");
    v.totalConnectNum = static_cast<std::uint16_t>(n);

    auto validText = field("validTime");
    if (validText == "0") validText = "2100-01-01";
    auto valid = LocalMidnight(validText);
    if (!valid || validText < "1970") return Fail("strValidTime is error");
    v.validTime = *valid;

    auto total = SizeField("totalSize", field("totalSize"),
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!total) return std::unexpected(total.error());
    v.totalSize = *total;

    v.portScope = field("portScope");
    if (!core::IsValidRanges(v.portScope)) return Fail("portScope错误(请使用,和-分割)");
    return v;
}

}  // namespace qvhub::tunnel
