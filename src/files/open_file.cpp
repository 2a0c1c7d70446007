#include "files/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/inline_file.h"
#include "files/office.h"
#include "files/path_gate.h"
#include "platform/regular_file.h"
#include "web/form.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kVideoExts[] = {"mp4", "mkv", "flv", "swf", "wmv"};

// The scheme of a Referer as Go's URL parser reads it: empty when it has none, an error
// when the text does not parse.
std::expected<std::string, std::string> RefererScheme(std::string_view referer) {
    for (std::size_t i = 0; i < referer.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(referer[i]);
        if (ch < 0x20 || ch == 0x7f) return std::unexpected("invalid control character in URL");
        if (ch == '%' && (i + 2 >= referer.size() || !std::isxdigit(referer[i + 1]) ||
                          !std::isxdigit(referer[i + 2])))
            return std::unexpected("invalid URL escape");
    }
    if (referer.starts_with(':')) return std::unexpected("missing protocol scheme");
    std::string scheme;
    for (char ch : referer) {
        if (ch == ':') {
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return scheme;
        }
        const bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
                        (!scheme.empty() && (std::isdigit(static_cast<unsigned char>(ch)) ||
                                             ch == '+' || ch == '-' || ch == '.'));
        if (!ok) return std::string();
        scheme += ch;
    }
    return std::string();
}

// What "upload" would allow the user, decided without the gate's user-log entries.
bool MayChange(std::string_view user, std::string_view path) {
    std::vector<core::DirentPermisson> dirs;
    const bool everything = user == web::kNologinUser;
    if (!everything) {
        core::Settings().Read([&](const core::TotalAllData& live) {
            for (const auto& u : live.UserInfo)
                if (u.Username == user) {
                    dirs.assign(u.LocalDir.begin(), u.LocalDir.end());
                    break;
                }
            return 0;
        });
    }
    return CheckPath(Grants{dirs, everything}, path, kOpUpload).has_value();
}

void OpenFailed(web::Context& c, const std::string& path, int err) {
    core::qvlog::Error("open file({}) failed: {}", path, std::strerror(err));
    c.Json(404, {{"filePath", path}, {"err", {{"Op", "open"}, {"Path", path}, {"Err", err}}}});
}

// A FIFO, device or socket, or a file that would not open: the reason as text.
void NotAFile(web::Context& c, const std::string& path, const std::string& why) {
    core::qvlog::Error("open file({}) failed: {}", path, why);
    c.Json(404, {{"filePath", path}, {"err", {{"Op", "open"}, {"Path", path}, {"Err", why}}}});
}

}  // namespace

bool IsVideoExt(std::string_view ext) {
    return std::find(std::begin(kVideoExts), std::end(kVideoExts), ext) != std::end(kVideoExts);
}

std::string PlayerUrl(const web::Context& c, std::string_view path, std::string_view shareId) {
    std::string scheme;
    const std::string referer = c.request.Header("Referer");
    const std::string host = c.request.Host();
    if (!referer.empty()) {
        auto parsed = RefererScheme(referer);
        if (!parsed) {
            core::qvlog::Error("parse Referer({}) failed: {}", referer, parsed.error());
            scheme = "http";
        } else if (*parsed == "http" || *parsed == "https") {
            scheme = *parsed;
        }
    }
    if (scheme.empty()) {
        if (host.ends_with(std::to_string(web::webHttpPort.load())))
            scheme = "http";
        else if (host.ends_with(std::to_string(web::webHttpsPort.load())))
            scheme = "https";
        else
            scheme = "http";
    }
    std::string url = scheme + "://" + host;
    if (!shareId.empty())
        url += "/share-fileManagement?path=" + web::QueryEscape(path) +
               "&action=download&shareID=" + web::QueryEscape(shareId);
    else
        url += "/download-file?path=" + web::QueryEscape(path);
    return url;
}

void TryOpenFile(web::Context& c, std::string_view user, const std::string& path, bool signedIn,
                 bool mayChange, std::string_view shareId) {
    if (path.empty()) return OpenFailed(c, path, ENOENT);
    // Proves only that the file can be read; closed before the answer is chosen.
    if (auto opened = platform::OpenRegularFile(path); !opened) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return OpenFailed(c, path, errno);
        if (S_ISDIR(st.st_mode)) return OpenFailed(c, path, EISDIR);
        return NotAFile(c, path, opened.error().message);
    }
    const std::string ext = FileExt(path);
    if (IsVideoExt(ext)) {
        c.Html(200, "onlinePlay.html",
               {{"fileName", BaseName(path)},
                {"urlAddr",
                 PlayerUrl(c, path, shareId.empty() ? c.request.Query("shareID") : shareId)},
                {"playType", "video/mp4"}});
        return;
    }
    if (OfficeBranch(c, user, path, signedIn, mayChange)) return;
    SendInline(c, path);
}

void OpenFileGet(web::Context& c) {
    const bool api = c.request.Param("t") == "/api";
    const auto session = web::GetSession(c);
    if (!session.signedIn)
        return web::ReplyJson(c, web::kCodeNoLogin, api ? web::kMsgNoLogin : web::kMsgNoLoginCn);
    const std::string& user = session.username;
    if (const auto sw = GetFileSwitchStatus(user); !sw.ok) {
        core::userlog::SendUserLog(2, user, "download file error, file switch is off");
        return web::ReplyJson(c, web::kCodeRefused, sw.message);
    }
    auto gated = FilePermissionProcess(user, c.request.Query("path"), kOpOpen);
    if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
    const std::string path = gated->Path();
    TryOpenFile(c, user, path, true, MayChange(user, path));
    core::userlog::SendUserLog(1, user, "download file({}) success", path);
}

void OpenFile(web::Context& c) {
    std::puts("------------download-------------");
    c.request.SetParam("t", "/api");
    OpenFileGet(c);
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"OpenFileGet", OpenFileGet},
    {"OpenFile", OpenFile},
};
}  // namespace

}  // namespace qvhub::files
