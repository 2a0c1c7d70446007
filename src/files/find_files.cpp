// The name search's handler: the page "fileList.html" in its search mode behind
// "find-files/*t", or the same keys as JSON (t "/api", and the API route "find-files").

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/file_list.h"
#include "files/listing.h"
#include "files/name_search.h"
#include "files/path_gate.h"
#include "frame/error_page.h"
#include "frame/login.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kRootNil = "rootDir is nil";
constexpr std::string_view kRootNilPage = "默认根目录为空";

bool ReadOnlyUser(std::string_view user) {
    return core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo)
            if (u.Username == user) return u.LocalFileReadOnly;
        return false;
    });
}

int MaxSearchNum() {
    return core::Settings().Read([](const core::TotalAllData& live) {
        return static_cast<int>(live.BasicData.MaxSearchNum);
    });
}

nlohmann::ordered_json CrumbsJson(const std::string& path, const std::string& root) {
    auto steps = Breadcrumb(path, root);
    if (steps.empty()) return nullptr;
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : steps)
        list.push_back({{"Path", s.Path}, {"AbsPath", ""}, {"Name", s.Name}});
    return list;
}

void ShowFindFilesManagement(web::Context& c) {
    const bool api = web::WantsJson(c);
    auto session = web::GetSession(c);
    if (!session.signedIn && !api && !c.request.Query("user").empty()) {
        frame::LoginPost(c);  // a sign-in link carries its credentials
        session = web::GetSession(c);
    }
    if (!session.signedIn) {
        if (api)
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return;
    }
    const std::string& user = session.username;

    const auto sw = GetFileSwitchStatus(user);
    if (!sw.ok) {
        core::userlog::SendUserLog(2, user, "find error, file switch is off");
        return web::ReplyJson(c, web::kCodeRefused, sw.message);
    }
    if (session.root.empty()) {
        core::qvlog::Error("rootDir is nil");
        core::userlog::SendUserLog(2, user, "find error, rootDir is nil");
        if (api) return web::ReplyJson(c, web::kCodeFail, kRootNil);
        return frame::ErrorGet(c, kRootNilPage);
    }

    std::string path = c.request.Query("path");
    std::replace(path.begin(), path.end(), '\\', '/');
    core::qvlog::Debug("query filePath:{}", path);
    if (path.empty()) path = session.root;
    const std::string keyword = c.request.Query("keyword");

    SearchResult found;
    std::string searched;
    if (path.find('|') != std::string::npos) {
        // A root string of several folders is no folder to walk: nothing found.
        searched = path;
    } else {
        auto gated = FilePermissionProcess(user, path, kOpGet);
        if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
        searched = gated->Path();
        if (!keyword.empty()) {
            auto options = SearchBounds();
            options.maxHits = MaxSearchNum;
            found = FindFiles(searched, keyword, options);
        }
    }
    if (found.code == -1) {
        core::qvlog::Error("get files error:{}", found.message);
        core::userlog::SendUserLog(2, user, "find error, get files error({}, {})", searched,
                                   found.message);
        if (api) return web::ReplyJson(c, web::kCodeFail, "get files error");
        return frame::ErrorGet(c, found.message);
    }

    const bool notTopDir = searched != "/";
    std::string shown = searched;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    core::userlog::SendUserLog(2, user, "find (keyword:{}, path:{}) success", keyword, shown);

    nlohmann::ordered_json keys;
    keys["isLogin"] = true;
    keys["loginUsername"] = user;
    keys["isSearch"] = true;
    keys["isReadOnly"] = ReadOnlyUser(user);
    keys["count"] = found.rows.size();
    keys["notTopDir"] = notTopDir;
    keys["keyword"] = keyword;
    keys["file"] = RowsJson(found.rows);
    keys["prepath"] = CrumbsJson(searched, session.root);
    keys["path"] = shown;
    keys["searchComplete"] = found.code == 0;
    keys["sort"] = "0";
    keys["fileMangementFlag"] = true;
    keys["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    keys["isAdmin"] = web::IsAdministrator(user);
    if (api) {
        keys["errCode"] = web::kCodeSuccess;
        keys["errMsg"] = web::kMsgSuccess;
        return c.Json(200, keys);
    }
    auto page = web::CommonPageKeys(c, session, "fileMangementFlag");
    page.erase("flagVersion");
    page.erase("errCode");
    page.erase("errMsg");
    for (auto& [k, v] : keys.items())
        page[k] = v;
    c.Html(200, "fileList.html", page);
}

const web::HandlerRegistrar kShowFindFilesManagement{"ShowFindFilesManagement",
                                                     ShowFindFilesManagement};
}  // namespace

}  // namespace qvhub::files
