#include "files/file_list.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/listing.h"
#include "files/path_gate.h"
#include "frame/error_page.h"
#include "frame/login.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr int kPageRows = 20;
constexpr std::string_view kRootNil = "get file list error, rootDir is nil";
constexpr std::string_view kRootNilPage = "默认根目录为空";
// A root string of a mobile device's shared storage lists itself in whole-machine mode.
constexpr std::string_view kMobileStorage = "/storage/emulated/0";

void AppendJsonString(std::string& out, std::string_view s) {
    out += nlohmann::ordered_json(std::string(s))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json BreadcrumbJson(const std::vector<PreDirInfo>& steps) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : steps)
        list.push_back({{"Path", s.Path}, {"AbsPath", s.AbsPath}, {"Name", s.Name}});
    return list;
}

bool UserReadOnly(std::string_view user) {
    return core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo)
            if (u.Username == user) return u.LocalFileReadOnly;
        return false;
    });
}

}  // namespace

std::vector<PreDirInfo> Breadcrumb(std::string_view path, std::string_view rootString) {
    std::vector<PreDirInfo> rows;
    if (path.find('|') != std::string_view::npos) return rows;
    const std::string rootText = rootString == "/" ? "/" : std::string(rootString) + "/";
    std::string runPath, absPath;
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string step(path.substr(start, slash - start));
        start = slash + 1;
        if (first) {
            first = false;
            if (step.empty()) {
                runPath = "/";
                continue;
            }
            runPath = step + "/";
            absPath = step;
            if (!rootText.starts_with(runPath)) rows.push_back({runPath, absPath, step});
            continue;
        }
        if (step.empty()) continue;
        runPath += step + "/";
        if (!rootText.starts_with(runPath)) {
            absPath += "/" + step;
            rows.push_back({runPath, absPath, step});
        }
    }
    return rows;
}

std::string PrevPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return NormalisePath(path.substr(0, slash + 1));
}

std::string SortCode(std::string_view sort) {
    if (sort.size() == 1 && sort[0] >= '1' && sort[0] <= '6') return std::string(sort);
    return "0";
}

int PageLimit(std::string_view page) {
    long long n = 0;
    const auto* end = page.data() + page.size();
    const auto [p, ec] = std::from_chars(page.data(), end, n);
    if (page.empty() || ec != std::errc() || p != end || n < 1) return 0;
    return static_cast<int>(std::min<long long>(n, std::numeric_limits<int>::max() / kPageRows) *
                            kPageRows);
}

void FileManagementGet(web::Context& c) {
    const bool api = web::WantsJson(c);
    auto session = web::GetSession(c);
    if (!session.signedIn && !api) {
        // A sign-in link ("user" and "token" in the query) signs the page request in.
        if (!c.request.Query("user").empty()) {
            frame::LoginPost(c);
            session = web::GetSession(c);
        }
    }
    if (!session.signedIn) {
        if (api)
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return;
    }
    const std::string& user = session.username;
    const bool admin = web::IsAdministrator(user);
    auto fail = [&](int code, std::string_view message, std::string_view pageMessage) {
        if (api)
            web::ReplyJson(c, code, message);
        else
            frame::ErrorGet(c, pageMessage);
    };

    const bool glo = c.request.Query("glo") == "on";
    if (glo && !admin) return fail(web::kCodeNotAdmin, web::kMsgNotAdmin, web::kMsgNotAdmin);
    const bool wholeMachine = glo;
    if (!wholeMachine) {
        const auto sw = GetFileSwitchStatus(user);
        if (!sw.ok) return fail(web::kCodeRefused, sw.message, sw.message);
        if (session.root.empty()) {
            core::userlog::SendUserLog(2, user, "{}", kRootNil);
            return fail(web::kCodeFail, kRootNil, kRootNilPage);
        }
    }

    std::string rawPath = c.request.Query("path");
    std::replace(rawPath.begin(), rawPath.end(), '\\', '/');
    auto gated = wholeMachine ? CheckPath(Grants{{}, true}, rawPath, kOpGet)
                              : FilePermissionProcess(user, rawPath, kOpGet);
    const bool isPermission = gated.has_value();

    std::string listed = gated ? gated->Path() : std::string();
    if (wholeMachine && (rawPath.empty() || rawPath == "/" || !gated))
        listed = session.root.starts_with(kMobileStorage) ? session.root : "/";
    if (listed.empty()) listed = session.root;

    ListOptions options;
    options.limit = api ? PageLimit(c.request.Query("page")) : 0;
    options.sort = SortCode(c.request.Query("sort"));
    const auto object = c.request.Query("object");
    options.object = (object == "folder" || object == "file") ? object : "all";
    options.catalog = c.request.Query("catalog");
    options.absPath = c.request.Query("abspath");

    auto listing = FilesGet(listed, options);
    if (listing.code != 0) {
        core::userlog::SendUserLog(2, user, "get files error:{}", listing.message);
        return fail(web::kCodeListFailed, "get files error:" + listing.message, listing.message);
    }

    const auto prevPath = PrevPath(listed);
    const bool notTopDir = !(listed == "/" || listed.find('|') != std::string::npos);
    std::string shownPath = listed;
    if (notTopDir)
        while (shownPath.size() > 1 && shownPath.back() == '/')
            shownPath.pop_back();

    if (api) {
        // Written directly: a folder may hold a hundred thousand rows.
        std::string body = "{\"prevPath\":";
        AppendJsonString(body, prevPath);
        body += ",\"notTopDir\":";
        body += notTopDir ? "true" : "false";
        body += ",\"isPermission\":";
        body += isPermission ? "true" : "false";
        body += ",\"count\":" + std::to_string(listing.rows.size()) + ",\"file\":";
        AppendRowsJson(body, listing.rows);
        body += ",\"errCode\":0,\"errMsg\":\"success\"}";
        c.Data(200, "application/json; charset=utf-8", std::move(body));
        return;
    }

    auto keys = web::CommonPageKeys(c, session, "fileMangementFlag");
    const auto sort = options.sort;
    keys["isReadOnly"] = UserReadOnly(user);
    keys["count"] = listing.rows.size();
    keys["notTopDir"] = notTopDir;
    keys["file"] = RowsJson(listing.rows);
    keys["prepath"] = BreadcrumbJson(Breadcrumb(listed, session.root));
    keys["prevPath"] = prevPath;
    keys["path"] = shownPath;
    keys["absPath"] = options.absPath;
    keys["sort"] = sort;
    keys["sortNameFlag1"] = sort == "1" || sort == "2";
    keys["sortNameFlag2"] = sort == "1";
    keys["sortSizeFlag1"] = sort == "3" || sort == "4";
    keys["sortSizeFlag2"] = sort == "3";
    keys["sortTimeFlag1"] = sort == "5" || sort == "6";
    keys["sortTimeFlag2"] = sort == "5";
    keys["gDefaultLocalDir"] = "/";
    c.Html(200, "fileList.html", keys);
}

namespace {
const web::HandlerRegistrar kFileManagementGet{"FileManagementGet", FileManagementGet};
}  // namespace

}  // namespace qvhub::files
