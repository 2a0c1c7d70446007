// The WebDAV browser's listing, search and mount-tips pages.

#include <fmt/format.h>

#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/share_visitor.h"
#include "frame/error_page.h"
#include "frame/login.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "webdav/browser.h"
#include "webdav/browser_share.h"

namespace qvhub::webdav {

namespace {

using core::userlog::SendUserLog;

nlohmann::ordered_json PrepathJson(const std::vector<files::PreDirInfo>& rows) {
    if (rows.empty()) return nullptr;
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : rows) out.push_back({{"Path", r.Path}, {"AbsPath", r.AbsPath}, {"Name", r.Name}});
    return out;
}

void NoCache(web::Context& c) {
    c.reply.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c.reply.SetHeader("Pragma", "no-cache");
    c.reply.SetHeader("Expires", "0");
}

void WebDavFileList(web::Context& c) {
    auto session = web::GetSession(c);
    const bool api = web::WantsJson(c);
    const std::string asked = NormaliseBrowserPath(c.request.Query("path"));
    std::string path = asked.empty() ? "/" : asked;

    std::string actor = session.username;
    const std::string shareId = c.request.Query("shareID");
    if (!shareId.empty()) {
        auto visitor = ShareActor(c, shareId, asked, session.username);
        if (!visitor) return;
        actor = visitor->owner;
        path = visitor->path;
    } else if (!session.signedIn) {
        if (api) return web::ReplyJson(c, web::kCodeFail, web::kMsgNoLoginCn);
        frame::LoginPost(c);
        if (c.reply.written) return;
        session = web::GetSession(c);
        if (!session.signedIn) return frame::LoginGet(c);
        actor = session.username;
    }

    const auto [isAdmin, basicUser] = core::Settings().Read([&](const core::TotalAllData& live) {
        return std::pair{web::IsAdministrator(live, actor), live.BasicData.Username};
    });
    (void)basicUser;
    const bool isMobile = web::IsMobile(c.request.Header("User-Agent"));
    const bool modeFlag = c.request.Query("mode") != "load";

    if (!ExistingClient(actor)) {
        if (auto made = LoginWebdavUser(actor); !made) {
            const std::string message = "login webdav error: " + made.error().message;
            if (api) return web::ReplyJson(c, web::kCodeFail, message);
            return frame::ErrorGet(c, fmt::format("map[errCode:1 errMsg:{}]", message));
        }
    }
    std::string sort = c.request.Query("sort");
    if (!(sort.size() == 1 && sort[0] >= '1' && sort[0] <= '6')) sort = "0";
    std::string object = c.request.Query("object");
    if (object != "folder" && object != "file") object = "all";

    auto info = GetWebdavDirInfo(actor, path, sort, object);
    if (!info.error.empty()) return frame::ErrorGet(c, info.error);

    const auto pageQuery = c.request.QueryValue("page");
    const auto page = PageOf(pageQuery ? std::optional<std::string_view>(*pageQuery) : std::nullopt,
                             api, info.rows.size());
    std::vector<files::FileInfo> shown(info.rows.begin() + static_cast<std::ptrdiff_t>(page.offset),
                                       info.rows.begin() +
                                           static_cast<std::ptrdiff_t>(page.offset + page.count));
    const auto common = web::CommonPageKeys(c, session);
    const std::size_t count = info.rows.size();

    nlohmann::ordered_json keys;
    keys["isLogin"] = session.signedIn;
    keys["loginUsername"] = actor;
    keys["notTopDir"] = path != "/";
    keys["count"] = count;
    keys["file"] = files::RowsJson(shown);
    keys["path"] = path;
    keys["prepath"] = PrepathJson(api ? std::vector<files::PreDirInfo>{} : DavBreadcrumb(path));
    keys["prevPath"] = DavPrevPath(path);
    keys["isMobile"] = isMobile;
    keys["isAdmin"] = isAdmin;
    keys["sort"] = sort;
    keys["sortType"] = info.sortName;
    keys["morePage"] = page.morePage;
    keys["nextPage"] = page.nextPage;
    keys["modeFlag"] = modeFlag;
    keys["totalPage"] = count == 0 ? 1 : (count - 1) / 20 + 1;
    keys["webdavFile"] = true;
    keys["shareID"] = shareId;
    keys["errCode"] = web::kCodeSuccess;
    keys["errMsg"] = web::kMsgSuccess;
    for (const char* k : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
        keys[k] = common[k];
    NoCache(c);
    if (api) return c.Json(200, keys);
    c.Html(200, "webdavFileList.html", keys);
}

void WebdavFindFiles(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return frame::LoginGet(c);
    const std::string& user = session.username;
    std::string path = NormaliseBrowserPath(c.request.Query("path"));
    if (path.empty()) path = "/";
    const auto [isAdmin, budget] = core::Settings().Read([&](const core::TotalAllData& live) {
        return std::pair{web::IsAdministrator(live, user), live.BasicData.MaxSearchNum};
    });
    auto client = ClientOf(user);
    if (!client)
        return frame::ErrorGet(
            c, fmt::format("map[errCode:1 errMsg:登陆webdav失败: {}]", client.error().message));
    const std::string keyword = c.request.Query("keyword");
    SearchAnswer found;
    if (!keyword.empty()) {
        auto dav = *client;
        found = FindFiles([&](std::string_view folder) { return dav->ReadDir(folder); }, path, keyword,
                          budget, WholeMachineAccount(user));
    }
    const auto common = web::CommonPageKeys(c, session);
    nlohmann::ordered_json keys;
    keys["isLogin"] = true;
    keys["loginUsername"] = user;
    keys["count"] = found.count;
    keys["file"] = files::RowsJson(found.rows);
    keys["path"] = path;
    keys["notTopDir"] = path != "/";
    keys["prepath"] = PrepathJson(DavBreadcrumb(path));
    keys["prevPath"] = DavPrevPath(path);
    keys["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    keys["isAdmin"] = isAdmin;
    keys["keyword"] = keyword;
    keys["searchResultMsg"] = found.message;
    keys["isSearch"] = true;
    keys["modeFlag"] = true;
    keys["totalPage"] = 999999;
    keys["webdavFile"] = true;
    keys["errCode"] = web::kCodeSuccess;
    keys["errMsg"] = web::kMsgSuccess;
    keys["moduleUnload"] = common["moduleUnload"];
    keys["background"] = common["background"];
    c.Html(200, "webdavFileList.html", keys);
}

void WebdavClientTips(web::Context& c) {
    if (!web::GetSession(c).signedIn) return frame::LoginGet(c);
    frame::ErrorGet(c, "挂载功能已经从版本中独立出来，请从官网下载qvhub mount安装包");
}

const web::HandlerRegistrar kBrowserHandlers[] = {
    {"WebDavFileList", WebDavFileList},
    {"WebdavFindFiles", WebdavFindFiles},
    {"WebdavClientTips", WebdavClientTips},
};

}  // namespace

}  // namespace qvhub::webdav
