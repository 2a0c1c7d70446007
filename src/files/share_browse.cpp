// Share visitors' reading side: the shared-folder page with its listing, opening and
// downloading of shared files, and the single shared file by its share ID.

#include "files/share_browse.h"

#include "core/file_utils.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/download.h"
#include "files/file_list.h"
#include "files/listing.h"
#include "files/open_file.h"
#include "files/path_gate.h"
#include "files/share_visitor.h"
#include "files/webdav_seam.h"
#include "frame/error_page.h"
#include "platform/regular_file.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

using core::userlog::SendUserLog;

constexpr std::string_view kTipBadId = "分享ID不正确";
constexpr std::string_view kTipExpired = "分享链接已经到期，请联系管理员！";
constexpr std::string_view kTipOwnerMissing = "分享用户不存在";

// The one grant a link's owner needs for the shared root to stay shared.
bool OwnerStillGranted(const std::string& owner, const std::string& root) {
    return core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo)
            if (u.Username == owner) return CheckUserPath(u.LocalDir, NormalisePath(root)).found;
        return false;
    });
}

void ReplyPathRefusal(web::Context& c, const GateRefusal& r) {
    web::ReplyJson(c, r.code, r.message);
}

// The file switch test of the single-file routes: a visitor without a session meets
// only the global switch.
bool SwitchOn(web::Context& c, std::string_view entry) {
    const auto session = web::GetSession(c);
    const auto sw = GetFileSwitchStatus(session.signedIn ? session.username : std::string());
    if (sw.ok) return true;
    SendUserLog(2, kShareUser, "{}", entry);
    web::ReplyJson(c, web::kCodeRefused, sw.message);
    return false;
}

// The single-file routes up to the owner's path check; the gated path, or the request
// answered.
std::optional<std::pair<ShareVisitor, GatedPath>> AdmitFileVisitor(web::Context& c,
                                                                    std::string_view what,
                                                                    const std::string& id) {
    if (id.size() != static_cast<std::size_t>(kShareIdLength)) {
        web::ReplyFail(c, kMsgIdError);
        return std::nullopt;
    }
    if (!SwitchOn(c, fmt::format("{} share file error, file switch is off", what)))
        return std::nullopt;
    auto visitor = CheckShareVisitor(c, id, {}, false);
    if (!visitor) {
        if (visitor.error().kind == VisitorRefusal::NotFound)
            SendUserLog(2, kShareUser, "{} share file error, id({}) unexist", what, id);
        ReplyVisitorRefusal(c, visitor.error());
        return std::nullopt;
    }
    auto gated = VisitorPath(*visitor, kOpShareGet);
    if (!gated) {
        ReplyPathRefusal(c, gated.error());
        return std::nullopt;
    }
    return std::pair{std::move(*visitor), std::move(*gated)};
}

}  // namespace

bool SentWholeFile(const web::Context& c) {
    return c.request.method != "HEAD" && c.reply.status == 200 && c.reply.file.has_value();
}

std::vector<PreDirInfo> ShareBreadcrumb(std::string_view path, std::string_view root) {
    std::vector<PreDirInfo> rows;
    std::string run;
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
                run = "/";
                continue;
            }
            run = step + "/";
        } else {
            if (step.empty()) continue;
            run += step + "/";
        }
        if (!root.starts_with(run)) rows.push_back({run, "", step});
    }
    return rows;
}

void ShareFileManagement(web::Context& c) {
    const std::string id = c.request.Query("shareID");
    if (id.empty()) {
        SendUserLog(2, kShareUser, "get shareLink failed, id is null");
        return TipsShareLink(c, kTipBadId);
    }
    auto visitor = CheckShareVisitor(c, id, {}, false);
    if (!visitor) {
        const auto& d = visitor.error();
        switch (d.kind) {
            case VisitorRefusal::Stopped:
                SendUserLog(2, kShareUser, "get share({}) failed, share link stop", id);
                return TipsShareLink(c, kMsgShareStopped);
            case VisitorRefusal::Expired:
                SendUserLog(2, kShareUser, "get share({}) failed, share link expire", id);
                return TipsShareLink(c, kTipExpired);
            case VisitorRefusal::PasswordNeeded:
                SendUserLog(2, kShareUser, "get share({}) failed, please input right password",
                            id);
                return LoginShareLink(c, id);
            default:
                SendUserLog(2, kShareUser, "get share({}) failed, error:{}", id, d.message);
                return TipsShareLink(c,
                                     fmt::format("获取分享ID({})失败, 错误信息:{}", id, d.message));
        }
    }
    const bool local = visitor->types == 0;
    const std::string& owner = visitor->owner;
    if (local && !owner.empty() && owner != web::kNologinUser &&
        !OwnerStillGranted(owner, visitor->root))
        return TipsShareLink(c, fmt::format("分享用户目录权限不足, 错误信息:{}", visitor->root));

    const std::string asked = c.request.Query("path");
    if (!asked.empty()) {
        auto inside = CheckShareVisitor(c, id, asked, false);
        if (!inside)
            return TipsShareLink(c, fmt::format("分享用户目录权限不足, 错误信息:{}", asked));
        if (owner.empty()) return TipsShareLink(c, kTipOwnerMissing);
        visitor = std::move(inside);
    }
    const std::string action = c.request.Query("action");

    if (!local) {
        // WebDAV links are read through the owner's WebDAV browser client.
        if (ServeWebdavShare(c, {id, owner, visitor->root, visitor->path, !asked.empty(),
                                 visitor->edit, action}))
            return;
        SendUserLog(2, kShareUser, "get sharelink({}) failed, absolutePath({}) unexist", id,
                    visitor->path);
        return web::ReplyJson(c, 2, visitor->path + " unexist");
    }

    // Every local path, the root included, goes through the owner's gate and is held to
    // the shared root where it really lies.
    auto gated = VisitorPath(*visitor, kOpShareGet);
    if (!gated) {
        if (gated.error().message == kMsgShareOutside)
            return TipsShareLink(c, fmt::format("分享用户目录权限不足, 错误信息:{}",
                                                asked.empty() ? visitor->root : asked));
        return TipsShareLink(c, fmt::format("分享用户没有路径权限({})", visitor->path));
    }
    const std::string& path = gated->Path();
    const int kind = core::IsObjectAttribute(path);
    if (kind == -1) {
        SendUserLog(2, kShareUser, "get share({}) failed, absolutePath({}) unexist", id, path);
        return TipsShareLink(c, fmt::format("访问路径不存在({})", path));
    }
    if (kind == 1) {
        if (action != "download")
            return TryOpenFile(c, kShareUser, path, false, visitor->edit, id);
        SendAttachment(c, path);
        if (SentWholeFile(c)) {
            ShareLinks().UpdateLink(id);
            SendUserLog(1, kShareUser, "download(id:{}, path:{}) file success", id, path);
        }
        return;
    }
    if (action == "download") return DownloadLocalFolderByName(c, kShareUser, path, id);

    ListOptions options;
    options.sort = SortCode(c.request.Query("sort"));
    options.absPath = c.request.Query("abspath");
    auto listing = FilesGet(path, options);
    if (listing.code != 0) return frame::ErrorGet(c, listing.message);

    const std::string current = path == "/" ? path : path + "/";
    const auto steps = asked.empty() ? std::vector<PreDirInfo>{}
                                     : ShareBreadcrumb(path, NormalisePath(visitor->root));
    auto prepath = nlohmann::ordered_json::array();
    for (const auto& s : steps)
        prepath.push_back({{"Path", s.Path}, {"AbsPath", s.AbsPath}, {"Name", s.Name}});
    SendUserLog(0, kShareUser, "get share(id:{}, path:{}) folder success", id, current);

    const auto common = web::CommonPageKeys(c, web::SessionAnswer{});
    nlohmann::ordered_json keys;
    keys["isLogin"] = false;
    keys["isEdit"] = visitor->edit;
    keys["shareID"] = id;
    keys["count"] = listing.rows.size();
    keys["notTopDir"] = false;
    keys["file"] = RowsJson(listing.rows);
    keys["prepath"] = std::move(prepath);
    keys["currentPath"] = current;
    keys["sort"] = options.sort;
    keys["sortType"] = "";
    keys["isMobile"] = common["isMobile"];
    keys["background"] = common["background"];
    if (web::WantsJson(c)) return c.Json(200, keys);
    c.Html(200, "shareFileList.html", keys);
}

void OnlineShareFile(web::Context& c) {
    const std::string id = c.request.Query("id");
    auto admitted = AdmitFileVisitor(c, "open", id);
    if (!admitted) return;
    TryOpenFile(c, kShareUser, admitted->second.Path(), false, admitted->first.edit, id);
    SendUserLog(1, kShareUser, "open share file(id:{}) success", id);
}

void DownloadShareFile(web::Context& c) {
    const std::string id = c.request.Query("id");
    auto admitted = AdmitFileVisitor(c, "download", id);
    if (!admitted) return;
    const auto& stored = admitted->first.root;
    const std::string& path = admitted->second.Path();
    if (stored.empty() || !platform::IsRegularFile(path)) {
        SendUserLog(2, kShareUser, "download share file error, id({}) file({}) unexist", id,
                    stored);
        return web::ReplyFail(c, "not file:" + stored);
    }
    SendAttachment(c, path);
    // Counted only when the whole file goes out: not for a refused open, a HEAD, a
    // conditional or a partial request.
    if (!SentWholeFile(c)) return;
    ShareLinks().UpdateLink(id);
    SendUserLog(1, kShareUser, "download share file(id:{}) success", id);
}

namespace {
const web::HandlerRegistrar kShareBrowseHandlers[] = {
    {"ShareFileManagement", ShareFileManagement},
    {"OnlineShareFile", OnlineShareFile},
    {"DownloadShareFile", DownloadShareFile},
};
}  // namespace

}  // namespace qvhub::files
