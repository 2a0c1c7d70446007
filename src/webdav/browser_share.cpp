#include "webdav/browser_share.h"

#include "core/user_log.h"
#include "files/file_list.h"
#include "files/path_gate.h"
#include "files/share_browse.h"
#include "files/webdav_seam.h"
#include "frame/error_page.h"
#include "web/request_rules.h"
#include "webdav/browser.h"
#include "webdav/browser_transfer.h"

namespace qvhub::webdav {

std::optional<files::ShareVisitor> ShareActor(web::Context& c, std::string_view shareId,
                                              std::string_view path, std::string_view sessionUser) {
    // The visitor's path is cleaned before the within-share test, which compares whole
    // segments, so "/shared/../secret" is refused.
    auto visitor = files::CheckShareVisitor(c, shareId, path, false);
    if (visitor) return std::move(*visitor);
    const auto& d = visitor.error();
    if (d.kind == files::VisitorRefusal::NotFound)
        core::userlog::SendUserLog(2, sessionUser, "get webdav file error, not found share ID:{}",
                                   d.message);
    const std::string message =
        d.kind == files::VisitorRefusal::PasswordNeeded ? "please input right password" : d.message;
    web::ReplyJson(c, web::kCodeFail, message);
    return std::nullopt;
}

}  // namespace qvhub::webdav

namespace qvhub::webdav {

namespace {

using core::userlog::SendUserLog;

// The share page of a WebDAV link: the owner's file opened or downloaded, or the folder
// listed or downloaded, all through the owner's client.
void ServeShare(web::Context& c, const files::WebdavShareVisit& v) {
    auto found = WebdavStat(v.owner, v.path);
    if (!found) {
        SendUserLog(2, files::kShareUser, "get sharelink({}) failed, absolutePath({}) unexist",
                    v.id, v.path);
        return web::ReplyJson(c, 2, v.path + " unexist");
    }
    if (!found->isDir) {
        if (v.action != "download") return TryOpenWebdavFile(c, v.owner, v.path, false);
        return WebdavDownloadStream(c, v.owner, v.path);
    }
    if (v.action == "download") return WebdavDownloadFolderByName(c, v.owner, v.path, v.id);

    const std::string sort = files::SortCode(c.request.Query("sort"));
    auto info = GetWebdavDirInfo(v.owner, v.path, sort, "all");
    if (!info.error.empty()) return frame::ErrorGet(c, info.error);
    const std::string current = v.path == "/" ? v.path : v.path + "/";
    auto prepath = nlohmann::ordered_json::array();
    if (v.asked)
        for (const auto& s : files::ShareBreadcrumb(v.path, files::NormalisePath(v.root)))
            prepath.push_back({{"Path", s.Path}, {"AbsPath", s.AbsPath}, {"Name", s.Name}});
    SendUserLog(0, files::kShareUser, "get share(id:{}, path:{}) folder success", v.id, current);

    const auto common = web::CommonPageKeys(c, web::SessionAnswer{});
    nlohmann::ordered_json keys;
    keys["isLogin"] = false;
    keys["isEdit"] = v.edit;
    keys["shareID"] = v.id;
    keys["count"] = info.rows.size();
    keys["notTopDir"] = false;
    keys["file"] = files::RowsJson(info.rows);
    keys["prepath"] = std::move(prepath);
    keys["currentPath"] = current;
    keys["sort"] = sort;
    keys["sortType"] = "";
    keys["isMobile"] = common["isMobile"];
    keys["background"] = common["background"];
    if (web::WantsJson(c)) return c.Json(200, keys);
    c.Html(200, "shareFileList.html", keys);
}

}  // namespace

void InstallShareBrowser() { files::SetWebdavShare(ServeShare); }

}  // namespace qvhub::webdav
