#include "webdav/browser_share.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/user_log.h"
#include "files/share_links.h"
#include "files/file_list.h"
#include "files/path_gate.h"
#include "files/share_browse.h"
#include "files/webdav_seam.h"
#include "frame/error_page.h"
#include "web/dav_accounts.h"
#include "web/request_rules.h"
#include "webdav/browser.h"
#include "webdav/file_system.h"
#include "webdav/browser_transfer.h"

namespace qvhub::webdav {

namespace {

std::optional<std::filesystem::path> RealPath(std::string_view accountRoot, std::string_view name) {
    auto r = Resolve(accountRoot, name);
    if (!r || !r->base) return std::nullopt;
    std::filesystem::path p(*r->base);
    if (!r->rel.empty()) p /= r->rel;
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

bool HeldInsideShare(std::string_view owner, std::string_view root, std::string_view path) {
    auto account = web::DavAccounts().Find(owner);
    if (!account) return false;
    auto top = Resolve(account->root, root);
    if (top && top->top) return true;  // the owner's whole space is shared
    auto realRoot = RealPath(account->root, root);
    auto realPath = RealPath(account->root, path);
    if (!realRoot || !realPath) return false;
    const std::string a = realRoot->string(), b = realPath->string();
    return b == a || (b.starts_with(a) && (a.ends_with('/') || b[a.size()] == '/'));
}

std::optional<files::ShareVisitor> ShareActor(web::Context& c, std::string_view shareId,
                                              std::string_view path, std::string_view sessionUser) {
    // The visitor's path is cleaned before the within-share test, which compares whole
    // segments, so "/shared/../secret" is refused.
    auto visitor = files::CheckShareVisitor(c, shareId, path, false);
    if (visitor) {
        // Held to the shared folder where it lies on disk too, so no link inside it leads
        // elsewhere in the owner's space.
        if (HeldInsideShare(visitor->owner, visitor->root, visitor->path)) return std::move(*visitor);
        web::ReplyJson(c, web::kCodeFail, files::kMsgShareOutside);
        return std::nullopt;
    }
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
    if (!HeldInsideShare(v.owner, v.root, v.path))
        return files::TipsShareLink(c, fmt::format("分享用户目录权限不足, 错误信息:{}", v.path));
    auto found = WebdavStat(v.owner, v.path);
    if (!found) {
        SendUserLog(2, files::kShareUser, "get sharelink({}) failed, absolutePath({}) unexist",
                    v.id, v.path);
        return web::ReplyJson(c, 2, v.path + " unexist");
    }
    if (!found->isDir) {
        if (v.action != "download") return TryOpenWebdavFile(c, v.owner, v.path, false);
        // Counted like a local link's download: only when the whole file went out.
        if (!WebdavDownloadStream(c, v.owner, v.path)) return;
        files::ShareLinks().UpdateLink(v.id);
        SendUserLog(1, v.owner, "download(id:{}, path:{}) file success", v.id, v.path);
        return;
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
