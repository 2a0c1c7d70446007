#include "webdav/browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/file_utils.h"
#include "files/download.h"
#include "core/log.h"
#include "core/normalise.h"
#include "core/settings_store.h"
#include "core/values.h"
#include "web/dav_accounts.h"
#include "web/request_rules.h"
#include "webdav/gate.h"
#include "webdav/listeners.h"

namespace qvhub::webdav {

namespace qvlog = core::qvlog;

namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.166";
constexpr std::size_t kPageRows = 20;

bool SortCodeValid(std::string_view s) { return s.size() == 1 && s[0] >= '1' && s[0] <= '6'; }

std::string_view SortName(std::string_view s) {
    if (!SortCodeValid(s)) return "none";
    static constexpr std::string_view names[] = {"name asc", "name desc", "size asc",
                                                 "size desc", "time asc", "time desc"};
    return names[s[0] - '1'];
}

std::string Join(std::string_view folder, std::string_view name) {
    if (folder == "/") return "/" + std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

}  // namespace

ClientChoice ChooseListener(const core::DavData& dav, bool httpsRunning, bool httpRunning) {
    ClientChoice c;
    c.wanted = dav.WebProtocol ? "https" : "http";
    const bool first = dav.Protocol == c.wanted;
    const std::string& protocol = first ? dav.Protocol : dav.Protocol2;
    const std::int64_t port = first ? dav.Port : dav.Port2;
    c.running = first ? httpsRunning : httpRunning;
    c.base = fmt::format("{}://{}:{}/", protocol, kLoopbackHost, port);
    return c;
}

Status LoginWebdavUser(std::string_view user) {
    const auto dav = core::Settings().Read([](const core::TotalAllData& live) { return live.DavData; });
    const auto choice = ChooseListener(dav, DavHttpsRunning(), DavHttpRunning());
    const std::string key(user);
    if (!choice.running) {
        web::WebdavClients().Erase(key);
        return Fail("{} webdav service is stop", choice.wanted);
    }
    // The browser signs in with the per-start secret the gate derives for the user, so the
    // stored digest never travels; the internal account keeps its own random password.
    std::string password =
        user == web::kNologinUser ? core::NologinDavPassword() : WebdavInternalSecret(user);
    web::WebdavClients().Set(key, std::make_shared<DavClient>(choice.base, key, std::move(password)));
    qvlog::Info("webdav browser client {} for {}", choice.base, user);
    return {};
}

std::shared_ptr<DavClient> ExistingClient(std::string_view user) {
    auto held = web::WebdavClients().Get(std::string(user));
    if (!held || !*held) return nullptr;
    return std::dynamic_pointer_cast<DavClient>(*held);
}

Result<std::shared_ptr<DavClient>> ClientOf(std::string_view user) {
    if (auto c = ExistingClient(user)) return c;
    if (auto made = LoginWebdavUser(user); !made) return std::unexpected(made.error());
    if (auto c = ExistingClient(user)) return c;
    return Fail("connect is nil");
}

files::FileInfo RowOf(const DavEntry& e, std::string_view folder) {
    files::FileInfo row;
    row.Name = e.name;
    row.Path = Join(folder, e.name);
    row.ShortName = files::ShortName(e.name);
    row.IsDir = e.isDir;
    if (!e.isDir) files::SetKind(row);
    row.RealSize = e.size;
    row.Size = core::FormatInterFileSize(e.size);
    row.ModTime = core::FormatBeijingTime(std::chrono::system_clock::from_time_t(e.modTime));
    return row;
}

DirInfo ArrangeEntries(std::vector<DavEntry> entries, std::string_view folder, std::string_view sort,
                       std::string_view kind) {
    DirInfo out;
    out.sortName = std::string(SortName(sort));
    if (SortCodeValid(sort)) {
        std::vector<files::DirEntry> keys;
        keys.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            keys.push_back({entries[i].name, entries[i].size, entries[i].modTime * 1'000'000'000,
                            entries[i].isDir});
        // Sort indexes through the file manager's orders, then put the entries in that order.
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        using Less = bool (*)(const files::DirEntry&, const files::DirEntry&);
        static constexpr Less orders[] = {files::SortByNameAsc, files::SortByNameDesc,
                                          files::SortBySizeAsc, files::SortBySizeDesc,
                                          files::SortByTimeAsc, files::SortByTimeDesc};
        const Less less = orders[sort[0] - '1'];
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
        std::vector<DavEntry> sorted;
        sorted.reserve(entries.size());
        for (auto i : order) sorted.push_back(std::move(entries[i]));
        entries = std::move(sorted);
    }
    std::vector<files::FileInfo> dirs, files;
    for (const auto& e : entries) {
        if (kind == "folder" && !e.isDir) continue;
        if (kind == "file" && e.isDir) continue;
        if (files::IsHiddenName(e.name)) continue;
        (e.isDir ? dirs : files).push_back(RowOf(e, folder));
    }
    const bool filesFirst = out.sortName == "size asc" || out.sortName == "size desc";
    auto& head = filesFirst ? files : dirs;
    auto& tail = filesFirst ? dirs : files;
    out.rows = std::move(head);
    out.rows.insert(out.rows.end(), std::make_move_iterator(tail.begin()),
                    std::make_move_iterator(tail.end()));
    return out;
}

DirInfo GetWebdavDirInfo(std::string_view user, std::string_view folder, std::string_view sort,
                         std::string_view kind) {
    auto client = ExistingClient(user);
    Result<std::vector<DavEntry>> entries =
        client ? client->ReadDir(folder) : Fail("ReadDir {}: connect is nil", folder);
    if (!entries) {
        DirInfo failed;
        failed.error = fmt::format("ReadDir {} error: {}", folder, entries.error().message);
        qvlog::Error("map[errCode:1 errMsg:{}]", failed.error);
        return failed;
    }
    return ArrangeEntries(std::move(*entries), folder, sort, kind);
}

namespace {

struct Search {
    const ReadDirFn& readDir;
    std::string_view keyword;
    int budget;
    bool skipSystem;
    SearchAnswer answer;

    // true when the budget ended the search.
    bool Walk(std::string_view folder, bool top) {
        auto entries = readDir(folder);
        if (!entries) {
            if (top)
                answer.message = fmt::format("ReadDir {} error: {}", folder, entries.error().message);
            return false;
        }
        for (const auto& e : *entries) {
            if (files::IsHiddenName(e.name)) continue;
            if (e.name.find(keyword) != std::string::npos) {
                auto row = RowOf(e, folder);
                row.PrevName = std::string(folder);
                answer.rows.push_back(std::move(row));
                if (budget > 0 && answer.rows.size() == static_cast<std::size_t>(budget)) {
                    answer.message = fmt::format(
                        "超过{}个对象，只显示前{}个对象，请缩小搜索范围", budget, budget);
                    return true;
                }
            }
            if (!e.isDir) continue;
            if (skipSystem && folder == "/" && (e.name == "proc" || e.name == "sys" || e.name == "dev"))
                continue;
            if (Walk(Join(folder, e.name), false)) return true;
        }
        return false;
    }
};

}  // namespace

SearchAnswer FindFiles(const ReadDirFn& readDir, std::string_view folder, std::string_view keyword,
                       int budget, bool wholeMachine) {
    Search s{readDir, keyword, budget, wholeMachine, {}};
    const bool ended = s.Walk(folder, true);
    if (!ended && s.answer.message.empty())
        s.answer.message = s.answer.rows.empty() ? "未搜索结果" : "搜索完成";
    s.answer.count = static_cast<int>(s.answer.rows.size());
    return std::move(s.answer);
}

bool WholeMachineAccount(std::string_view user) {
    if (user == web::kNologinUser) return true;
    auto account = web::DavAccounts().Find(user);
    return account && account->root == "/";
}

Result<DavEntry> WebdavStat(std::string_view user, std::string_view path) {
    auto client = ClientOf(user);
    if (!client) return std::unexpected(client.error());
    return (*client)->Stat(path);
}

std::vector<files::PreDirInfo> DavBreadcrumb(std::string_view path) {
    std::vector<files::PreDirInfo> rows;
    std::string prefix;
    std::size_t pos = 0;
    bool firstSegment = true;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view seg = path.substr(pos, slash - pos);
        if (firstSegment) {
            firstSegment = false;
            prefix = seg.empty() ? "/" : std::string(seg) + "/";
            if (!seg.empty()) rows.push_back({prefix, "", std::string(seg)});
        } else if (!seg.empty()) {
            prefix += std::string(seg) + "/";
            rows.push_back({prefix, "", std::string(seg)});
        }
        pos = slash + 1;
    }
    return rows;
}

std::string DavPrevPath(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

Page PageOf(std::optional<std::string_view> page, bool api, std::size_t rows) {
    Page p;
    std::optional<std::int64_t> number;
    if (page) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(page->data(), page->data() + page->size(), n);
        if (!page->empty() && ec == std::errc() && end == page->data() + page->size()) number = n;
    }
    if (number) {
        const std::int64_t n = std::max<std::int64_t>(*number, 1);
        p.nextPage = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
        const auto pageIndex = static_cast<std::uint64_t>(n - 1);
        p.offset = pageIndex >= rows / kPageRows + 1 ? rows : static_cast<std::size_t>(pageIndex) * kPageRows;
    } else if (!page && api) {
        p.paged = false;
        p.count = rows;
        return p;
    }
    if (p.offset >= rows) {
        p.offset = rows;
        p.count = 0;
    } else {
        p.count = std::min(kPageRows, rows - p.offset);
    }
    p.morePage = p.offset + kPageRows < rows;
    return p;
}

}  // namespace qvhub::webdav

namespace qvhub::webdav {

namespace {

std::optional<std::int64_t> Decimal(std::string_view s) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<ByteRange> PlaybackRange(std::string_view header, std::int64_t size) {
    const auto eq = header.find('=');
    if (eq == std::string_view::npos || header.substr(0, eq) != "bytes") return std::nullopt;
    const std::string_view range = header.substr(eq + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    ByteRange r;
    r.first = Decimal(range.substr(0, dash)).value_or(0);
    if (r.first < 0) r.first = 0;
    const auto last = Decimal(range.substr(dash + 1));
    r.last = last && *last >= 0 && *last < size ? *last : size - 1;
    return r;
}

std::string Disposition(std::string_view kind, std::string_view fileName) {
    auto text = files::AttachmentDisposition(fileName);
    return std::string(kind) + text.substr(text.find(';'));
}

}  // namespace qvhub::webdav
