#include "files/share_manage.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/inline_file.h"
#include "files/listing.h"
#include "files/path_gate.h"
#include "files/share_visitor.h"
#include "files/webdav_seam.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

using core::userlog::SendUserLog;

constexpr std::string_view kForever = "长期";
constexpr std::string_view kExpired = "已过期";
constexpr std::string_view kAnyone = "任何人";
constexpr std::string_view kDavMissing = "未找到";
constexpr std::string_view kDavDeleted = "已删除";
constexpr std::string_view kWebdav = "webdav";

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

std::string Slashes(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

int RequestedTypes(std::string_view types) {
    return types == kWebdav ? 1 : 0;
}

// The local links' switch test; answers and logs when it fails.
bool SwitchOn(web::Context& c, const std::string& user, int types, std::string_view entry) {
    if (types != 0) return true;
    const auto sw = GetFileSwitchStatus(user);
    if (sw.ok) return true;
    if (!entry.empty()) SendUserLog(2, user, "{}", entry);
    web::ReplyJson(c, web::kCodeRefused, sw.message);
    return false;
}

std::string BaseAddressFor(const web::Context& c) {
    BaseAddressInputs in;
    core::Settings().Read([&](const core::TotalAllData& live) {
        in.setting = live.BasicData.ShareLinkUrl;
        in.webPort = live.BasicData.WebPort;
        return 0;
    });
    in.referer = c.request.Header("Referer");
    in.httpPort = web::webHttpPort.load();
    in.httpsPort = web::webHttpsPort.load();
    return ShareBaseAddress(in);
}

// A WebDAV link is looked up in the viewer's WebDAV space.
LinkStat StatLink(const ShareLinkFileList& link, std::string_view viewer) {
    if (link.Types != 0) {
        auto found = WebdavStat(viewer, link.Path);
        if (!found) return {0, true};
        return {found->size, false};
    }
    return {core::GetFileAttr(Slashes(link.Path)), false};
}

std::optional<web::SessionAnswer> Signed(web::Context& c) {
    auto session = web::GetSession(c);
    if (session.signedIn) return session;
    web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> BoundedNumber(std::string_view text, std::int64_t max) {
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p != end || n < 0 || n > max) return std::nullopt;
    return n;
}

std::string DeadTimeText(std::int64_t updateTime, std::int64_t expireDays, std::int64_t now) {
    if (expireDays == 0) return std::string(kForever);
    const auto at = ExpiryInstant(updateTime, expireDays);
    if (now >= at) return std::string(kExpired);
    return DeadlineText(updateTime, expireDays);
}

nlohmann::ordered_json LinkRow(const ShareLinkFileList& link, const LinkStat& stat, bool contains,
                               std::int64_t now) {
    const std::string name = BaseName(Slashes(link.Path));
    std::string size;
    std::int64_t realSize = stat.realSize;
    if (link.Types != 0) {
        if (stat.statFailed) {
            size = kDavMissing;
            realSize = 0;
        } else if (realSize == -1) {
            size = kDavDeleted;
        } else {
            size = link.IsDir ? "NA" : core::FormatInterFileSize(realSize);
        }
    } else if (realSize == -1) {
        size = "DELETE";
    } else {
        size = realSize == 0 && link.IsDir ? "NA" : core::FormatInterFileSize(realSize);
    }
    nlohmann::ordered_json row;
    row["NO"] = link.NO;
    row["FileName"] = name;
    row["UserName"] = link.Name;
    row["Path"] = link.Path;
    row["Password"] = link.Password;
    row["RealSize"] = realSize;
    row["Size"] = size;
    row["DeadTime"] = DeadTimeText(link.UpdateTime, link.ExpireTime, now);
    row["UpdateTime"] = FormatModTime(static_cast<std::time_t>(link.UpdateTime));
    row["Edit"] = link.Edit != 0 && link.IsDir;
    row["ValidTime"] = link.ExpireTime;
    row["Count"] = link.Count;
    row["IsEdit"] = false;
    row["IsDir"] = link.IsDir;
    row["TargetName"] = link.TargetName.empty() ? std::string(kAnyone) : link.TargetName;
    row["StopStatus"] = link.StopStatus;
    row["AutoAdd"] = link.AutoAdd;
    row["Types"] = 0;
    static constexpr const char* kKinds[] = {"IsPic", "IsWord", "IsExcel", "IsPpt",  "IsPdf",
                                             "IsTxt", "IsRar",  "IsVideo", "IsMusic"};
    const int kind = link.IsDir ? 9 : core::GetFileType(name);
    for (int i = 0; i < 9; ++i)
        row[kKinds[i]] = i == kind;
    row["IsContain"] = contains;
    return row;
}

nlohmann::ordered_json AutoAddedRow(std::size_t count) {
    ShareLinkFileList none;
    auto row = LinkRow(none, {}, true, 0);
    for (auto& [key, value] : row.items()) {
        if (value.is_string()) value = "";
        if (value.is_boolean()) value = false;
        if (value.is_number()) value = 0;
    }
    row["FileName"] = kAutoShareName;
    row["Path"] = kAutoShareName;
    row["Size"] = std::to_string(count) + "项";
    row["DeadTime"] = "NNN";
    row["IsDir"] = true;
    row["IsContain"] = true;
    return row;
}

std::string ShareBaseAddress(const BaseAddressInputs& in) {
    std::string out = in.setting;
    if (out.empty()) {
        out = "http://127.0.0.1:" + std::to_string(in.webPort);
        auto ref = boost::urls::parse_uri_reference(in.referer);
        if (!ref) {
            core::qvlog::Error("parse referer({}) failed: {}", in.referer, ref.error().message());
        } else {
            const std::string scheme(ref->scheme());
            const std::string host(ref->encoded_host_and_port());
            if (scheme == "http" || scheme == "https")
                out = scheme + "://" + host;
            else if (host.ends_with(std::to_string(in.httpPort)))
                out = "http://" + host;
            else if (host.ends_with(std::to_string(in.httpsPort)))
                out = "https://" + host;
        }
    }
    return out.size() < 10 ? std::string() : out;
}

Result<std::string> StoredShareUrl(std::string_view value) {
    if (value.empty()) return std::string();
    if (value.starts_with('/')) {
        auto r = boost::urls::parse_origin_form(value);
        if (!r) return Fail("parse {}: {}", value, r.error().message());
        return std::string("://");
    }
    auto r = boost::urls::parse_uri(value);
    if (!r) return Fail("parse {}: {}", value, r.error().message());
    return std::string(r->scheme()) + "://" + std::string(r->encoded_host_and_port());
}

// GetShareLink: "get-shareLink/*t", and through the API "get-shareLink".
void GetShareLink(web::Context& c) {
    const bool api = web::WantsJson(c);
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        if (api) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
        return web::RenderLoginPage(c);
    }
    const std::string& user = session.username;
    const int types = RequestedTypes(c.request.Query("types"));
    if (!SwitchOn(c, user, types,
                  "get share link failed, user file switch or globel file switch is off"))
        return;
    const bool autoOnly = c.request.Query("media") == "1";
    const bool admin = web::IsAdministrator(user);

    auto links = ShareLinks().GetShareLink(user, admin, types);
    std::erase_if(links, [&](const ShareLinkFileList& l) { return l.Types != types; });
    const auto autoCount = static_cast<std::size_t>(
        std::count_if(links.begin(), links.end(), [](const auto& l) { return l.AutoAdd; }));
    std::erase_if(links, [&](const ShareLinkFileList& l) { return l.AutoAdd != autoOnly; });
    std::stable_partition(links.begin(), links.end(),
                          [&](const ShareLinkFileList& l) { return l.Name == user; });

    const auto now = UnixNow();
    auto rows = nlohmann::ordered_json::array();
    if (!autoOnly) rows.push_back(AutoAddedRow(autoCount));
    for (const auto& link : links) {
        const bool contains =
            link.Types != 0 || FilePermissionProcess(user, link.Path, kOpShareGet).has_value();
        rows.push_back(LinkRow(link, StatLink(link, user), contains, now));
    }
    const auto count = rows.size();
    const auto base = BaseAddressFor(c);
    SendUserLog(0, user, "get share link success");

    auto keys = web::CommonPageKeys(c, session);
    if (api) {
        nlohmann::ordered_json j;
        j["isLogin"] = true;
        j["isAdmin"] = keys["isAdmin"];
        j["loginUsername"] = user;
        j["shareLinkUrl"] = base;
        j["isMobile"] = keys["isMobile"];
        j["data"] = std::move(rows);
        j["count"] = count;
        j["errCode"] = web::kCodeSuccess;
        j["errMsg"] = web::kMsgSuccess;
        return c.Json(200, j);
    }
    keys["shareLinkUrl"] = base;
    keys["data"] = std::move(rows);
    keys["count"] = count;
    keys["path"] = c.request.Query("path");
    keys["shareLinkFlag"] = types == 0;
    keys["webdavShareLinkFlag"] = types != 0;
    c.Html(200, types == 0 ? "shareLink.html" : "webdavShareLink.html", keys);
}

void AddShareLink(web::Context& c) {
    const auto session = Signed(c);
    if (!session) return;
    const std::string& user = session->username;
    const int types = RequestedTypes(c.PostForm("types"));
    if (!SwitchOn(c, user, types,
                  "add share link failed, user file switch or globel file switch is off"))
        return;
    // Decoded once by the form reader; never again here.
    std::string path = Slashes(c.PostForm("path"));
    for (auto at = path.find("//"); at != std::string::npos; at = path.find("//", at))
        path.replace(at, 2, "/");

    std::string statPath = path;
    if (types == 0) {
        auto gated = FilePermissionProcess(user, path, kOpShareGet);
        if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
        statPath = gated->Path();
    } else if (path.starts_with('/')) {
        statPath = NormalisePath(path);
    }
    const auto days = BoundedNumber(c.PostForm("validTime"), kMaxValidDays);
    if (!days) return web::ReplyFail(c, kMsgValidTime);
    const auto edit = BoundedNumber(c.PostForm("edit"), kMaxEditValue);
    if (!edit) return web::ReplyFail(c, kMsgEditError);
    if (path.empty()) return web::ReplyFail(c, "path is null");

    bool isDir = false;
    std::int64_t size = 0;
    if (types != 0) {
        // The user's own WebDAV space, through the WebDAV server's look-up.
        auto found = WebdavStat(user, statPath);
        if (!found) return web::ReplyFail(c, found.error().message);
        if (found->size == -1) {
            SendUserLog(2, user, "add share link failed, path({}) unexist", path);
            return web::ReplyFail(c, path + " unexist");
        }
        isDir = found->isDir;
        size = found->size;
    } else {
        if (core::IsObjectAttribute(statPath) == -1) {
            SendUserLog(2, user, "add share link failed, path({}) unexist", path);
            return web::ReplyFail(c, path + " unexist");
        }
        std::error_code ec;
        const auto status = std::filesystem::status(statPath, ec);
        if (ec) return web::ReplyFail(c, "stat " + path + ": " + ec.message());
        isDir = std::filesystem::is_directory(status);
        size = isDir ? 0 : static_cast<std::int64_t>(std::filesystem::file_size(statPath, ec));
        if (ec) return web::ReplyFail(c, "stat " + path + ": " + ec.message());
    }

    const auto base = BaseAddressFor(c);
    const bool autoAdd = c.PostForm("autoAdd") == "1";
    // The gate's form of the path, so one place is never shared twice under two spellings.
    const auto added = ShareLinks().AddShareLink(user, statPath, c.PostForm("password"), size, *days,
                                                 *edit, isDir, autoAdd, types);
    nlohmann::ordered_json j;
    j["fileName"] = BaseName(statPath == "/" ? std::string("/") : statPath);
    j["shareID"] = added.id;
    j["password"] = added.password;
    j["expireDate"] = added.deadline;
    j["shareLinkUrl"] = base;
    j["errCode"] = added.code;
    j["errMsg"] = added.message;
    if (added.code != 0)
        SendUserLog(2, user, "add share link({}) failed({})", path, added.message);
    else
        SendUserLog(1, user, "add share link({}) success", path);
    c.Json(200, j);
}

namespace {

enum class LinkAction { Update, Start, Stop, Delete };

void ChangeLink(web::Context& c, LinkAction action) {
    const auto session = Signed(c);
    if (!session) return;
    const std::string& user = session->username;
    const int types = RequestedTypes(c.PostForm("types"));
    const bool update = action == LinkAction::Update;
    std::string_view switchEntry;
    if (update) switchEntry = "update share link failed, user file switch or globel file switch is off";
    if (action == LinkAction::Delete)
        switchEntry = "delete share link failed, user file switch or globel file switch is off";
    if (!SwitchOn(c, user, types, switchEntry)) return;

    const auto id = c.PostForm("id");
    if (id.size() != static_cast<std::size_t>(kShareIdLength)) {
        if (update) SendUserLog(2, user, "update share link failed, id({}) error", id);
        return web::ReplyFail(c, kMsgIdError);
    }
    const auto name = c.PostForm("name");
    auto refuse = [&] {
        if (update) {
            SendUserLog(2, user, "update share link({}) failed, insufficient permissions", id);
            return web::ReplyFail(c, web::kMsgNotOwner);
        }
        web::ReplyJson(c, web::kCodeNotOwner, web::kMsgNotOwner);
    };
    if (name != user && !web::IsAdministrator(user)) return refuse();

    StoreAnswer answer;
    std::string_view verb;
    switch (action) {
        case LinkAction::Update: {
            verb = "update";
            const auto daysText = c.PostForm("validTime");
            const auto days = BoundedNumber(daysText, kMaxValidDays);
            if (!days) {
                SendUserLog(2, user, "update share link({}) failed, expireTime({}) error", id,
                            daysText);
                return web::ReplyFail(c, kMsgValidTime);
            }
            const auto editText = c.PostForm("edit");
            const auto edit = BoundedNumber(editText, kMaxEditValue);
            if (!edit) {
                SendUserLog(2, user, "update share link({}) failed, edit({}) error", id,
                            editText);
                return web::ReplyFail(c, kMsgEditError);
            }
            // The store finds a link by its ID alone, so the owner is held here; the type
            // too, so a list of one kind never changes a link of the other.
            const auto found = ShareLinks().GetLinkByNO(id);
            if (found.found == 1 && found.link.Name != name) return refuse();
            if (found.found == 1 && found.link.Types != types) {
                answer = {web::kCodeFail, "not found"};
                break;
            }
            answer = ShareLinks().UpdateLinkAttribute(id, name, c.PostForm("password"), *days,
                                                      *edit, types);
            break;
        }
        case LinkAction::Start:
            verb = "start";
            answer = ShareLinks().StartShareLink(id, name, types);
            break;
        case LinkAction::Stop:
            verb = "stop";
            answer = ShareLinks().StopShareLink(id, name, types);
            break;
        case LinkAction::Delete:
            verb = "delete";
            answer = ShareLinks().DeleteShareLink(id, name, types);
            break;
    }
    if (answer.code != 0)
        SendUserLog(2, user, "{} share link({}) failed({})", verb, id, answer.message);
    else
        SendUserLog(1, user, "{} share link({}) success", verb, id);
    web::ReplyJson(c, answer.code, answer.message);
}

}  // namespace

void UpdateShareLink(web::Context& c) {
    ChangeLink(c, LinkAction::Update);
}
void StartShareLink(web::Context& c) {
    ChangeLink(c, LinkAction::Start);
}
void StopShareLink(web::Context& c) {
    ChangeLink(c, LinkAction::Stop);
}
void DeleteShareLink(web::Context& c) {
    ChangeLink(c, LinkAction::Delete);
}

void UpdateShareLinkUrl(web::Context& c) {
    const auto session = Signed(c);
    if (!session) return;
    const std::string& user = session->username;
    if (!web::IsAdministrator(user)) return web::ReplyNotAdmin(c);
    const auto value = c.PostForm("shareLinkUrl");
    auto stored = StoredShareUrl(value);
    if (!stored) {
        SendUserLog(2, user, "update share url({}) failed({})", value, stored.error().message);
        return web::ReplyFail(c, stored.error().message);
    }
    const bool same = core::Settings().Read(
        [&](const core::TotalAllData& live) { return live.BasicData.ShareLinkUrl == *stored; });
    if (!same) {
        auto s = core::Settings().Update(&core::TotalAllData::BasicData,
                                         [&](core::BasicData& b) { b.ShareLinkUrl = *stored; });
        if (!s) return web::ReplyFail(c, s.error().message);
    }
    web::ReplySuccess(c);
    SendUserLog(2, user, "update share url({}) success", *stored);
}

namespace {
const web::HandlerRegistrar kShareManageHandlers[] = {
    {"GetShareLink", GetShareLink},         {"AddShareLink", AddShareLink},
    {"UpdateShareLink", UpdateShareLink},   {"StartShareLink", StartShareLink},
    {"StopShareLink", StopShareLink},       {"DeleteShareLink", DeleteShareLink},
    {"UpdateShareLinkUrl", UpdateShareLinkUrl},
};
}  // namespace

}  // namespace qvhub::files
