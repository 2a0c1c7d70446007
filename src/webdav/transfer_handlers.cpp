// The WebDAV browser's transfers: file downloads, the folder download page, playback with
// byte ranges and uploads. Bodies stream between the listener and the browser; nothing
// holds a whole file.

#include <fmt/format.h>

#include <charconv>

#include "core/log.h"
#include "web/static_files.h"
#include "core/user_log.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "webdav/browser.h"
#include "webdav/browser_share.h"
#include "webdav/browser_transfer.h"

namespace qvhub::webdav {

namespace qvlog = core::qvlog;
using core::userlog::SendUserLog;

namespace {

std::string LastSegment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void ReplyError500(web::Context& c, std::string_view text) {
    c.Json(500, nlohmann::ordered_json{{"error", text}});
}

}  // namespace

RelayOutcome RelayFile(web::Context& c, DavClient& client, std::string_view path,
                       std::optional<DavClient::Range> range, const RelayHead& head) {
    RelayOutcome out;
    auto read = client.ReadStream(
        path,
        [&](long status, const core::HttpHeaders& headers) {
            std::optional<std::uint64_t> length;
            const int code = head(status, headers, length);
            auto begun = c.BeginStream(code, length);
            out.started = true;
            if (!begun) {
                out.copyError = begun.error().message;
                return false;
            }
            return true;
        },
        [&](std::string_view piece) {
            if (auto w = c.StreamWrite(piece); !w) {
                out.copyError = w.error().message;
                return false;
            }
            out.sent += piece.size();
            return true;
        },
        range);
    if (!read && !out.started) out.readError = read.error().message;
    if (!read && out.started && out.copyError.empty()) out.copyError = read.error().message;
    if (out.started && !out.copyError.empty()) c.FailStream();
    return out;
}

bool WebdavDownloadStream(web::Context& c, std::string_view user, std::string_view path) {
    auto client = ClientOf(user);
    if (!client) {
        web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
        return false;
    }
    const std::string name = LastSegment(path);
    if (path.empty() || name.empty()) {
        qvlog::Error("filePath:{},fileName:{}", path, name);
        c.Redirect(302, "/404");
        return false;
    }
    int status = 0;
    auto out = RelayFile(c, **client, path, std::nullopt,
                         [&](long got, const core::HttpHeaders&, std::optional<std::uint64_t>&) {
                             status = static_cast<int>(got);
                             c.reply.SetHeader("Content-Type", "application/octet-stream");
                             c.reply.SetHeader("Content-Disposition", Disposition("attachment", name));
                             c.reply.SetHeader("Content-Transfer-Encoding", "binary");
                             c.reply.SetHeader("Cache-Control", "no-cache");
                             return 200;
                         });
    if (!out.readError.empty()) {
        web::ReplyJson(c, web::kCodeFail, fmt::format("Read {} error: {}", path, out.readError));
        return false;
    }
    if (!out.copyError.empty()) {
        qvlog::Error("io copy {} failed:{}", path, out.copyError);
        return false;
    }
    SendUserLog(1, user, "download file success({})", path);
    return status == 200 && c.request.method != "HEAD";
}

namespace {

void WebdavDownloadFile(web::Context& c) {
    const auto session = web::GetSession(c);
    const std::string path = NormaliseBrowserPath(c.request.Query("path"));
    std::string actor = session.username;
    const std::string shareId = c.request.Query("shareID");
    if (!shareId.empty()) {
        auto visitor = ShareActor(c, shareId, path, session.username);
        if (!visitor) return;
        if (path.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
        actor = visitor->owner;
        WebdavDownloadStream(c, actor, visitor->path);
        return;
    }
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeFail, web::kMsgNoLoginCn);
    if (path.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    WebdavDownloadStream(c, actor, path);
}

}  // namespace

void WebdavDownloadFolderByName(web::Context& c, std::string_view user, std::string_view path,
                                std::string_view shareId) {
    auto found = WebdavStat(user, path);
    if (!found) return web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败" + found.error().message);
    c.Html(200, "downloadFolder.html",
           {{"fileName", found->name}, {"filePath", path}, {"shareID", shareId}});
}

namespace {

void WebdavDownloadFolder(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const std::string raw = c.request.Query("path");
    if (raw.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    WebdavDownloadFolderByName(c, session.username, NormaliseBrowserPath(raw), "");
}

void WebdavOpenVideoFile(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    auto client = ClientOf(session.username);
    if (!client) return web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
    const std::string raw = c.request.Query("path");
    if (raw.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    const std::string path = NormaliseBrowserPath(raw);
    const std::string name = LastSegment(path);
    if (path.empty() || name.empty()) {
        qvlog::Error("filePath:{},fileName:{}", path, name);
        return c.Redirect(302, "/404");
    }
    c.reply.SetHeader("Accept-Ranges", "bytes");
    c.reply.SetHeader("Content-Type", "application/octet-stream");
    c.reply.SetHeader("Content-Disposition", Disposition("attachment", name));
    c.reply.SetHeader("Content-Transfer-Encoding", "binary");
    auto stat = (*client)->Stat(path);
    if (!stat) return ReplyError500(c, stat.error().message);
    c.reply.SetHeader("Last-Modified", web::HttpDate(stat->modTime));

    const std::string header = c.request.Header("Range");
    const auto range = header.empty() ? std::nullopt : PlaybackRange(header, stat->size);
    std::optional<DavClient::Range> asked;
    if (range) {
        if (range->first > range->last) {
            // Nothing to serve: a length below one cannot be sent.
            c.reply.SetHeader("Content-Range", fmt::format("bytes */{}", stat->size));
            return c.String(416, "");
        }
        const auto contentRange = fmt::format("bytes {}-{}/{}", range->first, range->last, stat->size);
        qvlog::Debug("rangeHeader:{}, contentRange:{}", header, contentRange);
        asked = DavClient::Range{range->first, range->last - range->first + 1};
    }
    auto out = RelayFile(c, **client, path, asked,
                         [&](long, const core::HttpHeaders&, std::optional<std::uint64_t>& length) {
                             if (!range) return 200;
                             c.reply.SetHeader("Content-Range",
                                               fmt::format("bytes {}-{}/{}", range->first, range->last,
                                                           stat->size));
                             length = static_cast<std::uint64_t>(range->last - range->first + 1);
                             return 206;
                         });
    if (!out.readError.empty())
        return web::ReplyJson(c, web::kCodeFail, fmt::format("Read {} error: {}", path, out.readError));
    if (!out.copyError.empty()) qvlog::Error("io copy {} failed:{}", path, out.copyError);
}

// The part "file" of an upload, or the answer already given.
struct UploadPart {
    const web::UploadedFile* file = nullptr;
    const web::MultipartForm* form = nullptr;
};

std::optional<UploadPart> TakeUpload(web::Context& c, std::string_view logText) {
    auto form = c.Multipart();
    std::string error;
    const web::UploadedFile* file = nullptr;
    if (!form) error = form.error().message;
    else if (!(file = (*form)->File("file"))) error = "http: no such file";
    if (!error.empty()) {
        const auto session = web::GetSession(c);
        SendUserLog(2, session.username, "{}", fmt::format(fmt::runtime(logText), error));
        c.String(400, "file err : " + error);
        return std::nullopt;
    }
    return UploadPart{file, *form};
}

// "time" must be a whole number when present.
bool FieldsBind(const web::MultipartForm& form, std::string& error) {
    if (const auto* t = form.Value("time")) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
        if (t->empty() || ec != std::errc() || end != t->data() + t->size()) {
            error = fmt::format("strconv.ParseInt: parsing {:?}: invalid syntax", *t);
            return false;
        }
    }
    return true;
}

void StoreUpload(web::Context& c, DavClient& client, std::string_view user, const std::string& target,
                 const web::UploadedFile& file) {
    if (auto put = client.WriteFile(target, file.path); !put) {
        qvlog::Error("upload({}) error:{} ", target, put.error().message);
        return c.String(200, "");
    }
    SendUserLog(1, user, "upload file success({})", target);
    c.String(201, "upload success");
}

void WebdavFileuploaFilePost(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    auto client = ClientOf(session.username);
    if (!client) return web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
    auto part = TakeUpload(c, "upload file: error, file err: {}");
    if (!part) return;
    const std::string name = LastSegment(NormaliseBrowserPath(part->file->fileName));
    std::string error;
    if (!FieldsBind(*part->form, error)) {
        qvlog::Error("{}", error);
        SendUserLog(2, session.username, "upload file:{} error, err: {}", name, error);
        return c.String(400, "");
    }
    const auto* folder = part->form->Value("path");
    if (!folder || folder->empty()) {
        SendUserLog(2, session.username, "upload file error, path is nil");
        return c.String(200, "");
    }
    StoreUpload(c, **client, session.username, NormaliseBrowserPath(*folder + "/" + name), *part->file);
}

void WebdavFileuploaFolderPost(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    auto client = ClientOf(session.username);
    if (!client) return web::ReplyJson(c, web::kCodeNoLogin, "连接Webdav失败");
    auto part = TakeUpload(c, "upload folder error, file err: {}");
    if (!part) return;
    const std::string sent = part->file->fileName;
    const auto slash = sent.rfind('/');
    const std::string relative = slash == std::string::npos ? "" : sent.substr(0, slash);
    const std::string name = sent.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string error;
    if (!FieldsBind(*part->form, error)) {
        qvlog::Error("{}", error);
        SendUserLog(2, session.username, "upload folder error, err: {}", error);
        return c.String(400, "");
    }
    const auto* base = part->form->Value("path");
    if (!base || base->empty()) {
        SendUserLog(2, session.username, "upload folder error, path is nil");
        return c.String(200, "");
    }
    std::string folder = *base + "/";
    if (!relative.empty()) {
        folder = NormaliseBrowserPath(*base + "/" + relative + "/");
        if (auto made = (*client)->MkdirAll(folder); !made) {
            SendUserLog(2, session.username, "upload folder error, create dir err : {}",
                        made.error().message);
            return c.Json(400, "create dir err : " + made.error().message);
        }
    }
    StoreUpload(c, **client, session.username, NormaliseBrowserPath(folder + name), *part->file);
}

const web::HandlerRegistrar kTransferHandlers[] = {
    {"WebdavDownloadFile", WebdavDownloadFile},
    {"WebdavDownloadFolder", WebdavDownloadFolder},
    {"WebdavOpenVideoFile", WebdavOpenVideoFile},
    {"WebdavFileuploaFilePost", WebdavFileuploaFilePost},
    {"WebdavFileuploaFolderPost", WebdavFileuploaFolderPost},
};

}  // namespace

}  // namespace qvhub::webdav
