#include "files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/folder_zip.h"
#include "files/path_gate.h"
#include "platform/regular_file.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/static_files.h"

namespace qvhub::files {
namespace {

// Archives live apart from everything else in the temporary storage (recycle copies,
// form uploads), so a user's archive folder never covers anything but archives.
constexpr std::string_view kArchiveDir = "zip";

std::string TmpStorage() {
    return core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.TmpStorage; });
}

std::vector<core::DirentPermisson> UserGrants(std::string_view user) {
    std::vector<core::DirentPermisson> dirs;
    core::Settings().Read([&](const core::TotalAllData& live) {
        for (const auto& u : live.UserInfo)
            if (u.Username == user) {
                dirs.assign(u.LocalDir.begin(), u.LocalDir.end());
                break;
            }
        return 0;
    });
    return dirs;
}

void ReplyRefusal(web::Context& c, const GateRefusal& r) {
    web::ReplyJson(c, r.code, r.message);
}

bool FileSwitchOn(web::Context& c, const std::string& user, std::string_view entry) {
    const auto sw = GetFileSwitchStatus(user);
    if (sw.ok) return true;
    core::userlog::SendUserLog(2, user, "{}", entry);
    web::ReplyJson(c, web::kCodeRefused, sw.message);
    return false;
}

bool IsAttrChar(unsigned char ch) {
    return std::isalnum(ch) || std::strchr("!#$&+-.^_`|~", ch) != nullptr;
}

// Whether the path, read as the gate reads it and with its links followed, lies in the
// user's own archive folder.
bool InOwnArchive(const std::string& user, std::string_view path) {
    const auto root = ArchiveRoot(TmpStorage(), user);
    if (root.empty()) return false;
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    const auto named = NormalisePath(path);
    const auto rootNamed = NormalisePath(root);
    if (!named.starts_with(rootNamed + "/")) return false;
    auto real = ResolveOnDisk(named);
    auto realRoot = ResolveOnDisk(rootNamed);
    return real && realRoot && real->starts_with(*realRoot + "/");
}

}  // namespace

std::string AttachmentDisposition(std::string_view fileName) {
    std::string fallback, encoded;
    for (unsigned char ch : fileName) {
        fallback += (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') ? static_cast<char>(ch)
                                                                          : '_';
        if (IsAttrChar(ch)) {
            encoded += static_cast<char>(ch);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += kHex[ch >> 4];
            encoded += kHex[ch & 15];
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::string DownloadName(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void SendAttachment(web::Context& c, const std::string& path) {
    const std::string name = DownloadName(path);
    auto& reply = c.reply;
    reply.SetHeader("Content-Type", "application/octet-stream");
    reply.SetHeader("Content-Disposition", AttachmentDisposition(name));
    reply.SetHeader("Content-Transfer-Encoding", "binary");
    reply.SetHeader("Cache-Control", "no-cache");

    std::string error;
    if (path.empty()) {
        error = "open : no such file or directory";
    } else if (auto opened = platform::OpenRegularFile(path); !opened) {
        // Folders and special files have no content to send as one file.
        error = opened.error().message;
    } else {
        auto owned = std::shared_ptr<const int>(new int(opened->fd.release()), [](const int* p) {
            ::close(*p);
            delete p;
        });
        web::ServeFileDescriptor(c, name, opened->st.st_mtime, std::move(owned),
                                 static_cast<std::uint64_t>(opened->st.st_size));
        return;
    }
    core::qvlog::Error("filePath:{},fileName:{},errByOpenFile:{}", path, name, error);
    reply.status = 302;
    reply.SetHeader("Location", "/404");
    reply.body.clear();
    reply.file.reset();
    reply.written = true;
}

std::string ArchiveRoot(std::string_view tmpStorage, std::string_view user) {
    if (tmpStorage.empty() || user.empty() || user == "." || user == ".." ||
        user.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return {};
    std::string root(tmpStorage);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root + "/" + std::string(kArchiveDir) + "/" + std::string(user);
}

std::string ArchiveAreaExposedTo(const core::TotalAllData& live, std::string_view archiveArea) {
    auto real = [](std::string_view path) {
        const auto named = NormalisePath(path);
        auto onDisk = ResolveOnDisk(named);
        return onDisk ? *onDisk : named;
    };
    const std::string area = real(archiveArea);
    auto within = [](const std::string& inner, const std::string& outer) {
        return inner == outer || inner.starts_with(outer == "/" ? outer : outer + "/");
    };
    for (const auto& user : live.UserInfo)
        for (const auto* list : {&user.LocalDir, &user.Webdav})
            for (const auto& grant : *list) {
                if (grant.Dir.empty() || grant.Dir == "/") continue;
                const std::string dir = real(grant.Dir);
                if (within(area, dir) || within(dir, area)) return grant.Dir;
            }
    return {};
}

void DownloadLocalFolderByName(web::Context& c, std::string_view /*user*/,
                               const std::string& folderPath, std::string_view shareId) {
    struct stat st {};
    if (::stat(folderPath.c_str(), &st) != 0) {
        web::ReplyJson(c, web::kCodeListFailed,
                       "获取状态失败stat " + folderPath + ": " + std::strerror(errno));
        return;
    }
    std::string_view name = folderPath;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\'))
        name.remove_suffix(1);
    if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
        name = name.substr(cut + 1);
    c.Html(200, "downloadLocalFolder.html",
           {{"fileName", std::string(name)},
            {"filePath", folderPath},
            {"shareID", std::string(shareId)}});
}

namespace {

void DownloadFileGet(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        if (c.request.Param("t") == "/api")
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return;
    }
    const auto& user = session.username;
    if (!FileSwitchOn(c, user,
                      "download file failed, user file switch or globel file switch is off"))
        return;
    const auto query = c.request.Query("path");
    auto gated = FilePermissionProcess(user, query, kOpDownload);
    if (!gated) return ReplyRefusal(c, gated.error());
    SendAttachment(c, gated->Path());
    core::userlog::SendUserLog(1, user, "download file({})", gated->Path());
}

void DownloadLogFile(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyNoLogin(c);
    if (!web::IsAdministrator(session.username)) return web::ReplyNotAdmin(c);
    const auto exe = core::GetExePath();
    const std::string logDir = NormalisePath(exe.empty() ? "log" : exe + "/log");
    const auto name = c.request.Query("path");
    std::string target = exe.empty() ? name : exe + "/log/" + name;
    target = NormalisePath(target);
    const bool inside = target.starts_with(logDir + "/");
    if (!inside || core::IsObjectAttribute(target) != 1) {
        web::ReplyJson(c, web::kCodeFail, target + " is unexist");
        return;
    }
    SendAttachment(c, target);
}

void GzipFolderPost(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const auto& user = session.username;
    if (!FileSwitchOn(c, user, "gzip folder error,user file switch or globel file switch is off"))
        return;
    auto gated = FilePermissionProcess(user, c.PostForm("path"), kOpDownload);
    if (!gated) return ReplyRefusal(c, gated.error());
    const std::string folder = gated->Path();
    if (folder.empty() || folder == "/")
        return web::ReplyJson(c, web::kCodeFail, "folderPath(" + folder + ")error");
    if (core::IsObjectAttribute(folder) != 0)
        return web::ReplyJson(c, web::kCodeFail, "folderPath(" + folder + ") unexist");

    const auto root = ArchiveRoot(TmpStorage(), user);
    // Archives hold what their owner could read: no other user may reach them.
    const auto area = root.substr(0, root.rfind('/'));
    if (const auto grant = core::Settings().Read([&](const core::TotalAllData& live) {
            return ArchiveAreaExposedTo(live, area);
        });
        !root.empty() && !grant.empty()) {
        core::userlog::SendUserLog(3, user, "archive folder({}) lies inside the granted {}", area,
                                   grant);
        return web::ReplyJson(c, web::kCodeFail,
                              "archive folder(" + area + ") lies inside the granted " + grant);
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string archiveDir = root + "/" + std::to_string(nanos);
    std::error_code ec;
    // Archives hold copies of what one user may read: folders 0700, archives 0600; the
    // area and the user's folder are closed again should an earlier version have left
    // them open.
    if (root.empty() || !core::MkdirPrivate(archiveDir) || ::chmod(area.c_str(), 0700) != 0 ||
        ::chmod(root.c_str(), 0700) != 0) {
        core::userlog::SendUserLog(3, user, "create folder({}) failed", archiveDir);
        return web::ReplyJson(c, web::kCodeFail, "create folderPath(" + archiveDir + ") failed");
    }
    if (core::IsObjectAttribute(archiveDir) != 0) {
        core::userlog::SendUserLog(3, user, "folderPath({}) unexist", archiveDir);
        return web::ReplyJson(c, web::kCodeFail, "folderPath(" + archiveDir + ") unexist");
    }
    const std::string archive = archiveDir + "/" + DownloadName(folder) + ".zip";

    // A link in the tree is packed only when what it leads to is the caller's to read.
    const auto dirs = UserGrants(user);
    const Grants grants{dirs, user == web::kNologinUser};
    ZipFolderOptions options;
    options.followLink = [&grants](const std::string& link) {
        return CheckPath(grants, link, kOpDownload).has_value();
    };
    if (auto s = ZipFolder(folder, archive, options); !s) {
        std::filesystem::remove_all(archiveDir, ec);
        core::userlog::SendUserLog(3, user, "gzip folder({}) failed: {}", folder, s.error());
        return web::ReplyJson(c, web::kCodeFail, "gzip folder(" + folder + ") failed: " +
                                                     s.error().message);
    }
    core::userlog::SendUserLog(1, user, "gzip folder({})", folder);
    web::ReplyJson(c, web::kCodeSuccess, archive);
}

void DownloadFolderGet(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const auto& user = session.username;
    if (!FileSwitchOn(c, user,
                      "download folder failed, user file switch or globel file switch is off"))
        return;
    const auto query = c.request.Query("path");
    std::string path;
    if (InOwnArchive(user, query)) {
        path = NormalisePath(query);
    } else {
        auto gated = FilePermissionProcess(user, query, kOpDownload);
        if (!gated) return ReplyRefusal(c, gated.error());
        path = gated->Path();
    }
    SendAttachment(c, path);
    core::userlog::SendUserLog(1, user, "download folder({})", path);
}

void DownloadLocalFolder(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const auto& user = session.username;
    std::string path = c.request.Query("path");
    if (path.empty()) return web::ReplyJson(c, web::kCodeFail, "path为空");
    std::replace(path.begin(), path.end(), '\\', '/');
    for (auto at = path.find("//"); at != std::string::npos; at = path.find("//", at))
        path.erase(at, 1);
    if (!FileSwitchOn(c, user,
                      "download folder failed, user file switch or globel file switch is off"))
        return;
    auto gated = FilePermissionProcess(user, path, kOpDownload);
    if (!gated) return ReplyRefusal(c, gated.error());
    DownloadLocalFolderByName(c, user, gated->Path(), "");
}

const web::HandlerRegistrar kDownloadFileGet{"DownloadFileGet", DownloadFileGet};
const web::HandlerRegistrar kDownloadLogFile{"DownloadLogFile", DownloadLogFile};
const web::HandlerRegistrar kGzipFolderPost{"GzipFolderPost", GzipFolderPost};
const web::HandlerRegistrar kDownloadFolderGet{"DownloadFolderGet", DownloadFolderGet};
const web::HandlerRegistrar kDownloadLocalFolder{"DownloadLocalFolder", DownloadLocalFolder};

}  // namespace

}  // namespace qvhub::files
