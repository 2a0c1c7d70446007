#include "core/values.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <regex>

#include "platform/host_info.h"
#include "platform/random.h"

namespace qvhub::core {

std::string GetRandomString(int n) {
    static constexpr std::string_view alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    if (n <= 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out += alphabet[platform::RandomBelow(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

Result<std::string> GetMac() {
    auto list = platform::ListInterfaces();
    if (!list) return std::unexpected(list.error());
    for (const auto& ni : *list) {
        bool nonZero = false;
        for (auto b : ni.hardwareAddr)
            nonZero = nonZero || b != 0;
        if (!nonZero) continue;
        std::string out;
        for (auto b : ni.hardwareAddr)
            out += fmt::format("{}{:02x}", out.empty() ? "" : ":", b);
        return out;
    }
    return std::string();
}

Result<bool> SqliteSupportSystem() {
    auto os = platform::GetOsInfo();
    if (!os) return std::unexpected(os.error());
    if (os->family == "windows") return os->arch == "x86_64";
    return os->family == "linux" && os->arch == "x86_64" &&
           (os->platform == "centos" || os->platform == "ubuntu" || os->platform == "debian");
}

bool IsHexColor(std::string_view text) {
    static const std::regex re("^#([A-Fa-f0-9]{6}|[A-Fa-f0-9]{3})$");
    return std::regex_match(text.begin(), text.end(), re);
}

Result<std::int64_t> ConvertDateToSeconds(std::string_view text) {
    auto fail = [&](std::string_view why) { return Fail("parsing time \"{}\": {}", text, why); };
    auto digits = [&](std::size_t from, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail("want YYYY-MM-DD");
    const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y < 0 || m < 0 || d < 0) return fail("want YYYY-MM-DD");
    if (m < 1 || m > 12) return fail("month out of range");
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                    std::chrono::day{unsigned(d)}};
    if (d < 1 || !ymd.ok()) return fail("day out of range");
    return std::chrono::sys_days{ymd}.time_since_epoch() / std::chrono::seconds(1);
}

std::string FormatBeijingTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto local = floor<seconds>(t) + hours(8);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{local - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string GetBeijingTime() {
    return FormatBeijingTime(std::chrono::system_clock::now());
}

std::string FormatDuration(int seconds) {
    std::string out;
    if (int days = seconds / 86400; days > 0) {
        out += fmt::format("{}天", days);
        seconds %= 86400;
    }
    if (int hours = seconds / 3600; hours > 0 || !out.empty()) {
        out += fmt::format("{}小时", hours);
        seconds %= 3600;
    }
    if (int minutes = seconds / 60; minutes > 0 || !out.empty()) {
        out += fmt::format("{}分钟", minutes);
        seconds %= 60;
    }
    return out + fmt::format("{}秒", seconds);
}

std::string FormatFileSize(std::uint64_t size) {
    constexpr std::uint64_t K = 1ULL << 10, M = 1ULL << 20, G = 1ULL << 30, T = 1ULL << 40,
                            E = 1ULL << 50;
    const double s = static_cast<double>(size);
    if (size < K) return fmt::format("{:.2f}B", s);
    if (size < M) return fmt::format("{:.2f}KB", s / double(K));
    if (size < G) return fmt::format("{:.2f}MB", s / double(M));
    if (size < T) return fmt::format("{:.2f}GB", s / double(G));
    if (size >= E) return fmt::format("{:.2f}EB", s / double(E));
    return fmt::format("{:.2f}TB", s / double(T));
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace qvhub::core
