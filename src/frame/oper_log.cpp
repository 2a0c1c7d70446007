// The administrator's view of the user operation log.

#include "frame/oper_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "core/user_log.h"
#include "frame/login.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::frame {
namespace {

// Page targets are computed in 128 bits: a page number near the 64-bit limit must not
// wrap when one or two is added to it.
__extension__ typedef __int128 Wide;

std::string Text(Wide n) {
    if (n >= INT64_MIN && n <= INT64_MAX) return std::to_string(static_cast<std::int64_t>(n));
    return n > 0 ? std::to_string(static_cast<std::uint64_t>(n)) : std::string();
}

std::string TimeText(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace

std::string_view LogLevelName(int level) {
    switch (level) {
        case 0:
            return "DEBUG";
        case 1:
            return "INFO";
        case 2:
            return "WARN";
        case 3:
            return "ERROR";
        default:
            return {};
    }
}

std::int64_t ParseLogPage(std::string_view pageText) {
    const char* first = pageText.data();
    const char* last = first + pageText.size();
    if (first != last && *first == '+') {  // a sign is part of a decimal integer
        ++first;
        if (first != last && *first == '-') return 1;
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && ptr == last && first != last ? v : 1;
}

LogPager MakeLogPager(std::string_view pageText, std::size_t total) {
    LogPager p;
    const std::string text = pageText.empty() ? std::string("1") : std::string(pageText);
    const std::int64_t w = ParseLogPage(text);
    p.page = w;
    const Wide L = static_cast<Wide>(total / kLogPageSize) + 1;
    const Wide W = w;
    p.endPage = Text(L);

    Wide from = 1;
    if (L >= 5) {
        if (W < 5 || W > L)
            from = 1;
        else if (W <= L - 2)
            from = W - 2;
        else if (W == L - 1)
            from = W - 3;
        else
            from = W - 4;
    }
    for (int i = 0; i < 5; ++i) {
        p.buttons[i] = Text(from + i);
        p.shown[i] = L >= 5 || i < L;
        p.current[i] = p.buttons[i] == text;
    }
    if (W == 1) {
        p.prevPage = "1";
        p.nextPage = "2";
    } else if (text == p.endPage) {
        p.prevPage = Text(W - 1);
        p.nextPage = text;
    } else {
        p.prevPage = Text(W - 1);
        p.nextPage = Text(W + 1);
    }
    p.prevActive = text != "1";
    p.nextActive = text != p.endPage;
    p.firstLast = L >= 5;
    return p;
}

namespace {

using web::Context;

void UserLog(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        LoginGet(c);
        return;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return;
    }
    const auto query = c.request.QueryValue("page");
    const auto page = core::userlog::GetUserLog(ParseLogPage(query.value_or("")), kLogPageSize);
    const LogPager pager = MakeLogPager(query.value_or(""), page.total);

    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& e : page.entries)
        rows.push_back({{"Level", LogLevelName(e.Level)},
                        {"Time", TimeText(e.Time)},
                        {"Username", e.Username},
                        {"Content", e.Content}});

    auto j = web::CommonPageKeys(c, s, "logFlag");
    j["isLogin"] = true;
    j["isAdmin"] = true;
    j["count"] = page.total;
    j["data"] = std::move(rows);
    for (int i = 0; i < 5; ++i) {
        const auto n = std::to_string(i + 1);
        j["page" + n] = pager.buttons[i];
        j["fpage" + n] = pager.current[i];
        j["fepage" + n] = pager.shown[i];
    }
    j["prevPage"] = pager.prevPage;
    j["nextPage"] = pager.nextPage;
    j["fprevPage"] = pager.prevActive;
    j["fnextPage"] = pager.nextActive;
    j["fbeginendPage"] = pager.firstLast;
    j["beginPage"] = "1";
    j["endPage"] = pager.endPage;
    core::userlog::SendUserLog(0, s.username, "get log list");
    c.Html(200, "log.html", j);
}

const web::HandlerRegistrar userLog("UserLog", UserLog);

}  // namespace
}  // namespace qvhub::frame
