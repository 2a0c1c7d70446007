#include "files/text_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/log.h"
#include "core/user_log.h"
#include "files/inline_file.h"
#include "files/path_gate.h"
#include "frame/error_page.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kMsgTooLarge = "file({}) is larger than {} bytes, too large to edit";

// The size of a regular file, or nullopt (missing, not a file: ReadFile answers "").
std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// A FIFO, device or socket: no text to show, and nothing a save may replace.
bool IsSpecialFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string ReadFile(const std::string& path) {
    auto opened = platform::OpenRegularFile(path);
    if (!opened) {
        std::cout << "打开文件失败:" << opened.error().message << std::endl;
        return {};
    }
    const platform::UniqueFd fd = std::move(opened->fd);
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::cout << "读取文件失败:read " << path << ": " << std::strerror(errno) << std::endl;
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounded even when the file grows while it is read.
        if (text.size() > kMaxEditedText) {
            std::cout << "读取文件失败:" << path << " is too large" << std::endl;
            return {};
        }
    }
    return text;
}

void OpenText(web::Context& c) {
    const bool api = c.request.Param("t") == "/api";
    const auto session = web::GetSession(c);
    if (!session.signedIn)
        return web::ReplyJson(c, web::kCodeNoLogin, api ? web::kMsgNoLogin : web::kMsgNoLoginCn);
    const std::string& user = session.username;
    if (const auto sw = GetFileSwitchStatus(user); !sw.ok) {
        core::userlog::SendUserLog(2, user, "open text error, file switch is off");
        return web::ReplyJson(c, web::kCodeRefused, sw.message);
    }
    const std::string asked = c.request.Query("path");
    if (asked.empty()) {
        c.Status(200);
        return;
    }
    auto gated = FilePermissionProcess(user, asked, kOpOpen);
    if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
    const std::string& path = gated->Path();
    // A file too large for the page is refused rather than shown empty, which would open
    // it for editing and let a save replace it.
    if (auto size = FileSize(path); size && *size > kMaxEditedText) {
        const auto message = fmt::format(fmt::runtime(kMsgTooLarge), path, kMaxEditedText);
        core::userlog::SendUserLog(2, user, "open text({}) failed, too large", path);
        if (api) return web::ReplyJson(c, web::kCodeFail, message);
        return frame::ErrorGet(c, message);
    }
    if (IsSpecialFile(path)) {
        const auto message = "not file:" + path;
        core::userlog::SendUserLog(2, user, "open text({}) failed, not a file", path);
        if (api) return web::ReplyJson(c, web::kCodeFail, message);
        return frame::ErrorGet(c, message);
    }
    const std::string content = ReadFile(path);
    const bool readOnly = !(c.request.Query("edit") == "1" || content.empty());
    core::userlog::SendUserLog(1, user, "open text({}) success", path);
    const nlohmann::ordered_json keys = {
        {"content", content},
        {"path", asked},
        {"isLogin", true},
        {"readOnly", readOnly},
        {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
        {"loginUsername", user}};
    if (api) {
        c.Json(200, nlohmann::ordered_json(keys));
        return;
    }
    c.Html(200, "textEdit.html", keys);
}

void SaveText(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const std::string& user = session.username;
    if (const auto sw = GetFileSwitchStatus(user); !sw.ok) {
        core::userlog::SendUserLog(2, user, "save text error, file switch is off");
        return web::ReplyJson(c, web::kCodeRefused, sw.message);
    }
    const std::string asked = c.PostForm("path");
    auto gated = FilePermissionProcess(user, asked, kOpUpload);
    if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
    const std::string& path = gated->Path();
    if (!FileSize(path)) {
        core::userlog::SendUserLog(2, user, "save text({}) failed, unexist", path);
        return web::ReplyJson(c, web::kCodeFail, fmt::format("file({}) unexist", path));
    }
    const std::string content = c.PostForm("content");
    if (content.empty()) {
        core::userlog::SendUserLog(2, user, "save text({}) failed, content is null", path);
        return web::ReplyJson(c, web::kCodeFail, "content is null");
    }
    if (auto saved = ReplaceFileContent(path, content); !saved) {
        const auto& err = saved.error().message;
        core::qvlog::Error("save text({}) failed: {}", path, err);
        if (err.starts_with("open ") || err.find("not a regular file") != std::string::npos) {
            core::userlog::SendUserLog(2, user, "save text({}) failed, open err:{}", path, err);
            return web::ReplyJson(c, web::kCodeFail, fmt::format("save text({}) err", path));
        }
        core::userlog::SendUserLog(2, user, "save text({}) failed, WriteString err:{}", path, err);
        return web::ReplyJson(c, web::kCodeFail, fmt::format("write file({}) err", path));
    }
    core::userlog::SendUserLog(1, user, "save text({}) success", path);
    web::ReplySuccess(c);
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"OpenText", OpenText},
    {"SaveText", SaveText},
};
}  // namespace

}  // namespace qvhub::files
