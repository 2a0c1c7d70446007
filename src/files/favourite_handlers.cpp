// The favourites handlers: add, delete, pin and list, for local files (type 0) and for the
// caller's WebDAV space (type 1). Local favourites pass the file switches and the path
// gate; the store itself checks nothing.

#include <fmt/format.h>

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_utils.h"
#include "core/user_log.h"
#include "files/favourites.h"
#include "files/path_gate.h"
#include "files/webdav_seam.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr int kTypeLocal = 0;
constexpr int kTypeWebdav = 1;

int KindOf(std::string_view types) {
    return types == "webdav" ? kTypeWebdav : kTypeLocal;
}

void Log(int level, std::string_view user, std::string text) {
    core::userlog::SendUserLog(level, user, "{}", text);
}

// "\" as "/", then "//" as "/" once from the left over non-overlapping pairs. The value
// was decoded once by the form reader and is not decoded again.
std::string CleanAddPath(std::string_view raw) {
    std::string s(raw);
    for (auto& ch : s)
        if (ch == '\\') ch = '/';
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out.push_back(s[i]);
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
    }
    return out;
}

std::string LastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string LocalSeconds(std::int64_t unix) {
    const auto t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::optional<web::SessionAnswer> Caller(web::Context& c) {
    auto session = web::GetSession(c);
    if (!session.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return std::nullopt;
    }
    return session;
}

// The file switches, for local favourites only; offEntry empty writes no entry.
bool SwitchOn(web::Context& c, std::string_view user, int kind, std::string_view offEntry) {
    if (kind != kTypeLocal) return true;
    const auto sw = GetFileSwitchStatus(user);
    if (sw.ok) return true;
    if (!offEntry.empty()) Log(2, user, std::string(offEntry));
    web::ReplyJson(c, web::kCodeRefused, sw.message);
    return false;
}

void AddCollectFile(web::Context& c) {
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    const int kind = KindOf(c.PostForm("types"));
    if (!SwitchOn(c, user, kind,
                  "add collect file failed, user file switch or globel file switch is off"))
        return;
    auto path = CleanAddPath(c.PostForm("path"));
    const std::int64_t now = std::time(nullptr);
    bool isDir = false;
    std::int64_t size = 0;
    if (kind == kTypeWebdav) {
        if (path.starts_with('/')) path = NormalisePath(path);
        auto found = WebdavStat(user, path);
        if (!found) return web::ReplyJson(c, web::kCodeFail, found.error().message);
        isDir = found->isDir;
        size = found->size;
    } else {
        auto gated = FilePermissionProcess(user, path, kOpCollectGet);
        if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
        const auto attr = core::IsObjectAttribute(gated->Path());
        if (attr == -1) return web::ReplyJson(c, web::kCodeFail, path + "unexist");
        // Stored as the gate read it, so sub/../a.txt and a.txt are one favourite.
        path = gated->Path();
        struct stat st {};
        if (::stat(gated->Path().c_str(), &st) == 0) {
            isDir = S_ISDIR(st.st_mode);
            size = st.st_size;
        }
    }
    const auto r = Favourites().AddCollect(path, user, size, now, isDir, kind);
    if (r.code == 0)
        Log(1, user, fmt::format("add collect file({}) success", path));
    else
        Log(2, user, fmt::format("add collect file({}) failed({})", path, r.message));
    web::ReplyJson(c, r.code, r.message);
}

// Deleting and pinning share everything but the store call and the log words.
void ChangeCollect(web::Context& c, bool pin) {
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    const int kind = KindOf(c.PostForm("types"));
    if (!SwitchOn(c, user, kind,
                  pin ? ""
                      : "delete collect file failed, user file switch or globel file switch is "
                        "off"))
        return;
    const auto path = c.PostForm("path");
    const auto owner = c.PostForm("name");
    const std::string_view verb = pin ? "update" : "delete";
    if (!web::IsAdministrator(user) && user != owner) {
        Log(2, user, fmt::format("{} collect file({}), insufficient permissions", verb, path));
        return web::ReplyJson(c, web::kCodeNotOwner, web::kMsgNotOwner);
    }
    const auto r = pin ? Favourites().UpdateCollectTop(path, owner, c.PostForm("top") == "on", kind)
                       : Favourites().DeleteCollect(path, owner, kind);
    if (r.code == 0)
        Log(1, user, fmt::format("{} collect file({}) success", verb, path));
    else
        Log(2, user, fmt::format("{} collect file({}) failed({})", verb, path, r.message));
    web::ReplyJson(c, r.code, r.message);
}

void DeleteCollectFile(web::Context& c) {
    ChangeCollect(c, false);
}

void UpdateCollectFile(web::Context& c) {
    ChangeCollect(c, true);
}

nlohmann::ordered_json Row(const CollectFileList& f, std::string_view user) {
    const auto name = LastElement(f.Path);
    std::string sizeText;
    std::int64_t realSize = f.Size;
    bool contained = true;
    if (f.Types == kTypeWebdav) {
        auto found = WebdavStat(user, f.Path);
        if (!found) {
            sizeText = "未找到";
            realSize = 0;
        } else if (found->size == -1) {
            sizeText = "已删除";
        } else if (found->isDir) {
            sizeText = "NA";
        } else {
            sizeText = core::FormatInterFileSize(found->size);
        }
    } else {
        const auto now = core::GetFileAttr(f.Path);
        sizeText = now == -1 ? "DELETE" : f.IsDir ? "NA" : core::FormatInterFileSize(now);
        contained = FilePermissionProcess(user, f.Path, kOpCollectGet).has_value();
    }
    const int code = f.IsDir ? 9 : core::GetFileType(name);
    auto flag = [&](int want) { return code == want; };
    nlohmann::ordered_json row;
    row["Types"] = 0;
    row["Path"] = f.Path;
    row["FileName"] = name;
    row["Name"] = f.Name;
    row["RealSize"] = realSize;
    row["Size"] = sizeText;
    row["UpdateTime"] = LocalSeconds(f.UpdateTime);
    row["IsDir"] = f.IsDir;
    row["IsTop"] = false;
    row["IsPic"] = flag(0);
    row["IsWord"] = flag(1);
    row["IsExcel"] = flag(2);
    row["IsPpt"] = flag(3);
    row["IsPdf"] = flag(4);
    row["IsTxt"] = flag(5);
    row["IsRar"] = flag(6);
    row["IsVideo"] = flag(7);
    row["IsMusic"] = flag(8);
    row["IsContain"] = contained;
    return row;
}

void GetCollectFile(web::Context& c) {
    const bool api = c.request.Param("t") == "/api";
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        if (api) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
        return web::RenderLoginPage(c);
    }
    const auto& user = session.username;
    const int kind = KindOf(c.request.Query("types"));
    if (!SwitchOn(c, user, kind,
                  "get collect file failed, user file switch or globel file switch is off"))
        return;
    const auto path = c.request.Query("path");
    const bool admin = web::IsAdministrator(user);
    const auto favourites = Favourites().GetCollect(user, admin, kind);
    // The caller's own first, then the others, each in the store's order.
    nlohmann::ordered_json own = nlohmann::ordered_json::array();
    nlohmann::ordered_json others = nlohmann::ordered_json::array();
    for (const auto& f : favourites) (f.Name == user ? own : others).push_back(Row(f, user));
    for (auto& r : others) own.push_back(std::move(r));
    const auto count = own.size();
    nlohmann::ordered_json data = count ? std::move(own) : nlohmann::ordered_json();
    core::userlog::SendUserLog(0, user, "get collect file success");
    const bool mobile = web::IsMobile(c.request.Header("User-Agent"));
    if (api) {
        nlohmann::ordered_json j;
        j["isAdmin"] = admin;
        j["data"] = std::move(data);
        j["count"] = count;
        j["isMobile"] = mobile;
        j["isLogin"] = true;
        j["errCode"] = web::kCodeSuccess;
        j["errMsg"] = web::kMsgSuccess;
        return c.Json(200, j);
    }
    auto page = web::CommonPageKeys(c, session);
    page["path"] = path;
    page["data"] = std::move(data);
    page["count"] = count;
    page["webdavCollectFlag"] = kind == kTypeWebdav;
    page["collectFlag"] = kind == kTypeLocal;
    c.Html(200, kind == kTypeWebdav ? "webdavCollect.html" : "collect.html", page);
}

const web::HandlerRegistrar kAddCollectFile{"AddCollectFile", AddCollectFile};
const web::HandlerRegistrar kDeleteCollectFile{"DeleteCollectFile", DeleteCollectFile};
const web::HandlerRegistrar kUpdateCollectFile{"UpdateCollectFile", UpdateCollectFile};
const web::HandlerRegistrar kGetCollectFile{"GetCollectFile", GetCollectFile};

}  // namespace
}  // namespace qvhub::files
