// The WebDAV browser's entry operations (delete, new folder and file, rename, move,
// copy), opening a file and the text editor.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/log.h"
#include "core/user_log.h"
#include "files/inline_file.h"
#include "frame/login.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "webdav/browser.h"
#include "webdav/browser_transfer.h"
#include "webdav/properties.h"

namespace qvhub::webdav {

namespace qvlog = core::qvlog;
using core::userlog::SendUserLog;

namespace {

constexpr std::int64_t kMaxText = 104857600;  // 100 MiB: the editor holds the whole text

constexpr std::array kVideoExt = {"swf", "flv", "wmv", "mkv", "mp4"};
// Types a browser would run in our origin: always sent as attachments.
constexpr std::array kActiveExt = {"html", "htm", "xhtml", "svg", "xml", "js"};

template <std::size_t N>
bool OneOf(const std::array<const char*, N>& list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string LastSegment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Steps 1 to 3 of every entry operation: the session user's client, or the answer given.
std::shared_ptr<DavClient> EntryClient(web::Context& c, std::string& user, std::string_view path) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return nullptr;
    }
    user = session.username;
    auto client = ClientOf(user);
    if (!client) {
        web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
        return nullptr;
    }
    if (path.empty()) {
        web::ReplyJson(c, web::kCodeFail, "path为空");
        return nullptr;
    }
    return *client;
}

void Finish(web::Context& c, std::string_view user, const Status& done, const std::string& failed,
            const std::string& succeeded) {
    if (!done) {
        SendUserLog(2, user, "{}", failed);
        return web::ReplyJson(c, web::kCodeFail, failed);
    }
    SendUserLog(1, user, "{}", succeeded);
    web::ReplySuccess(c);
}

void WebdavDeleteObject(web::Context& c) {
    std::string user;
    const std::string raw = c.request.Query("path");
    auto client = EntryClient(c, user, raw);
    if (!client) return;
    const auto path = NormaliseBrowserPath(raw);
    auto done = client->Remove(path);
    Finish(c, user, done, fmt::format("delete {} failed({})", path, done ? "" : done.error().message),
           fmt::format("delete {} success", path));
}

void WebdavCreateFolder(web::Context& c) {
    std::string user;
    const std::string raw = c.PostForm("path");
    auto client = EntryClient(c, user, raw);
    if (!client) return;
    const auto path = NormaliseBrowserPath(raw);
    auto done = client->Mkdir(path);
    Finish(c, user, done,
           fmt::format("create folder({}) failed({})", path, done ? "" : done.error().message),
           fmt::format("create folder({}) success", path));
}

void WebdavCreateFile(web::Context& c) {
    std::string user;
    const std::string raw = c.PostForm("path");
    auto client = EntryClient(c, user, raw);
    if (!client) return;
    const auto path = NormaliseBrowserPath(raw);
    auto done = client->Write(path, {});
    Finish(c, user, done,
           fmt::format("create file({}) failed({})", path, done ? "" : done.error().message),
           fmt::format("create file({}) success", path));
}

template <bool kCopy>
void TwoPathOperation(web::Context& c, std::string_view targetField, std::string_view verb) {
    std::string user;
    const std::string raw = c.PostForm("path");
    const std::string rawTarget = c.PostForm(targetField);
    auto client = EntryClient(c, user, raw);
    if (!client) return;
    const auto from = NormaliseBrowserPath(raw);
    const auto to = NormaliseBrowserPath(rawTarget);
    auto done = kCopy ? client->Copy(from, to, true) : client->Rename(from, to, true);
    Finish(c, user, done,
           fmt::format("{} ({}->{}) failed({})", verb, from, to, done ? "" : done.error().message),
           fmt::format("{} ({}->{}) success", verb, from, to));
}

void WebdavRenameObject(web::Context& c) { TwoPathOperation<false>(c, "rename", "rename"); }
void WebdavMoveObject(web::Context& c) { TwoPathOperation<false>(c, "destPath", "move"); }
void WebdavCopyObject(web::Context& c) { TwoPathOperation<true>(c, "destPath", "copy"); }

}  // namespace

bool LooksLikeText(std::string_view bytes) {
    // Control bytes other than these become six-byte escapes in the reply.
    return std::ranges::none_of(bytes, [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') || u == 0x7f;
    });
}

void TryOpenWebdavFile(web::Context& c, std::string_view user, std::string_view path, bool signedIn) {
    qvlog::Debug("user={}, filePath={}, islogin={}", user, path, signedIn);
    const std::string name = LastSegment(path);
    const std::string ext = files::FileExt(path);
    if (OneOf(kVideoExt, ext)) {
        // A relative address: the page plays from the origin it was served from.
        return c.Html(200, "onlinePlay.html",
                      {{"fileName", name},
                       {"urlAddr", "/webdav-open-video-file?path=" + web::QueryEscape(path)},
                       {"playType", "video/mp4"}});
    }
    auto client = ClientOf(user);
    if (!client) return web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
    std::string type = TypeByExtension(name);
    if (type.empty()) type = "application/octet-stream";
    const bool active = OneOf(kActiveExt, ext);
    auto out = RelayFile(c, **client, path, std::nullopt,
                         [&](long, const core::HttpHeaders&, std::optional<std::uint64_t>&) {
                             c.reply.SetHeader("Content-Type", type);
                             c.reply.SetHeader("X-Content-Type-Options", "nosniff");
                             c.reply.SetHeader("Content-Disposition",
                                               Disposition(active ? "attachment" : "inline", name));
                             return 200;
                         });
    if (!out.readError.empty())
        return web::ReplyJson(c, web::kCodeFail, fmt::format("Read {} error: {}", path, out.readError));
    if (!out.copyError.empty()) qvlog::Error("io copy {} failed:{}", path, out.copyError);
}

Result<std::string> ReadWebdavFile(std::string_view user, std::string_view path) {
    auto client = ClientOf(user);
    if (!client) return std::unexpected(client.error());
    auto found = (*client)->Stat(path);
    if (!found) return std::unexpected(found.error());
    if (found->size > kMaxText) return Fail("文件大小大于100M");
    auto text = (*client)->Read(path, static_cast<std::size_t>(kMaxText));
    if (!text && text.error().message.ends_with("file too large")) return Fail("文件大小大于100M");
    if (text && !LooksLikeText(*text)) return Fail("{}不是文本文件，无法编辑", path);
    return text;
}

namespace {

void WebdavOpenFile(web::Context& c) {
    std::string user;
    const std::string raw = c.request.Query("path");
    auto client = EntryClient(c, user, raw);
    if (!client) return;
    const auto path = NormaliseBrowserPath(raw);
    qvlog::Debug("OpenFileGet, filePath:{}", path);
    TryOpenWebdavFile(c, user, path, true);
    SendUserLog(1, user, "download file({}) success", path);
}

void WebdavOpenText(web::Context& c) {
    const auto session = web::GetSession(c);
    const bool api = web::WantsJson(c);
    if (!session.signedIn) {
        if (api) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
        return frame::LoginGet(c);
    }
    const std::string raw = c.request.Query("path");
    if (raw.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    const auto path = NormaliseBrowserPath(raw);
    auto text = ReadWebdavFile(session.username, path);
    if (!text) return web::ReplyJson(c, web::kCodeFail, text.error().message);
    const bool readOnly = !(c.request.Query("edit") == "1" || text->empty());
    SendUserLog(1, session.username, "open text({}) success", path);
    nlohmann::ordered_json keys;
    keys["content"] = std::move(*text);
    keys["path"] = path;
    keys["isLogin"] = true;
    keys["readOnly"] = readOnly;
    keys["isMobile"] = web::IsMobile(c.request.Header("User-Agent"));
    keys["loginUsername"] = session.username;
    if (api) return c.Json(200, keys);
    c.Html(200, "webdavTextEdit.html", keys);
}

// The editor holds up to 100 MiB, which percent-encoding may triple: the form is read
// here instead of under the engine's general form limit.
Result<web::Fields> SaveForm(web::Context& c) {
    if (!c.request.Header("Content-Type").starts_with("application/x-www-form-urlencoded"))
        return c.PostFields();
    auto body = c.ReadBody(static_cast<std::size_t>(kMaxText) * 3 + 64 * 1024);
    if (!body) return std::unexpected(body.error());
    return web::ParseQuery(*body);
}

void WebdavSaveText(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return frame::LoginGet(c);
    auto form = SaveForm(c);
    if (!form) return web::ReplyJson(c, web::kCodeFail, "保存失败" + form.error().message);
    auto field = [&](std::string_view name) {
        const auto* v = web::FindField(*form, name);
        return v ? *v : std::string();
    };
    const std::string raw = field("path");
    if (raw.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    auto client = ClientOf(session.username);
    if (!client) return web::ReplyJson(c, web::kCodeFail, "连接Webdav失败" + client.error().message);
    const auto path = NormaliseBrowserPath(raw);
    if (auto found = (*client)->Stat(path); !found)
        return web::ReplyJson(c, web::kCodeFail,
                              "找不到文件" + path + "(" + found.error().message + ")");
    std::string content = field("content");
    if (content.empty()) return web::ReplyJson(c, web::kCodeFail, "内容为空");
    if (auto put = (*client)->Write(path, std::move(content)); !put)
        return web::ReplyJson(c, web::kCodeFail, "保存失败" + put.error().message);
    web::ReplySuccess(c);
}

const web::HandlerRegistrar kEntryHandlers[] = {
    {"WebdavDeleteObject", WebdavDeleteObject}, {"WebdavCreateFolder", WebdavCreateFolder},
    {"WebdavCreateFile", WebdavCreateFile},     {"WebdavRenameObject", WebdavRenameObject},
    {"WebdavMoveObject", WebdavMoveObject},     {"WebdavCopyObject", WebdavCopyObject},
    {"WebdavOpenFile", WebdavOpenFile},         {"WebdavOpenText", WebdavOpenText},
    {"WebdavSaveText", WebdavSaveText},
};

}  // namespace

}  // namespace qvhub::webdav
