// The questions a client asks before uploading: does a batch of files exist with the
// expected sizes ("muti-file-exist"), does a path exist ("file-exist"), does a folder
// exist ("folder-exist").

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/file_utils.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/user_log.h"
#include "files/path_gate.h"
#include "files/upload.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {

namespace {
constexpr std::size_t kMaxJsonBody = 16 << 20;
}  // namespace

Result<UploadFileData> BindUploadFileData(web::Context& c, std::string& pathRead) {
    UploadFileData data;
    if (web::MediaType(c.request.Header("Content-Type")) == "application/json") {
        auto body = c.ReadBody(kMaxJsonBody);
        if (!body) return std::unexpected(body.error());
        auto j = core::ParseJson(*body);
        if (j.is_discarded() || !j.is_object()) return Fail("invalid JSON body");
        auto path = core::JsonGetOr<std::string>(j, "path", {});
        if (!path) return Fail("json: cannot unmarshal into field path of type string");
        data.Path = std::move(*path);
        pathRead = data.Path;
        auto time = core::JsonGetOr<std::int64_t>(j, "time", 0);
        if (!time) return Fail("json: cannot unmarshal into field time of type int64");
        data.Time = *time;
        return data;
    }
    const auto& fields = c.PostFields();
    if (const auto* p = web::FindField(fields, "path")) data.Path = *p;
    pathRead = data.Path;
    auto time = BindUploadTime(fields);
    if (!time) return std::unexpected(time.error());
    data.Time = *time;
    return data;
}

namespace {

// Signed in with the file switch on; otherwise answered.
std::optional<std::string> CheckCaller(web::Context& c, std::string_view offEntry) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return std::nullopt;
    }
    const auto sw = GetFileSwitchStatus(session.username);
    if (!sw.ok) {
        if (!offEntry.empty()) core::userlog::SendUserLog(2, session.username, "{}", offEntry);
        web::ReplyJson(c, web::kCodeRefused, sw.message);
        return std::nullopt;
    }
    return session.username;
}

// After a failed binding the status stays 400 whatever the body says.
void Json400(web::Context& c, int code, std::string_view message) {
    web::ReplyJson(c, code, message);
    c.reply.status = 400;
}

void FileExistPost(web::Context& c) {
    auto user = CheckCaller(c, "check file exist error, file switch is off");
    if (!user) return;
    std::string path;
    auto data = BindUploadFileData(c, path);
    const bool bindFailed = !data;
    if (bindFailed)
        core::userlog::SendUserLog(2, *user, "check file exist error, err: {}", data.error());
    auto answer = [&](int code, std::string_view message) {
        if (bindFailed)
            Json400(c, code, message);
        else
            web::ReplyJson(c, code, message);
    };
    auto gated = FilePermissionProcess(*user, path, kOpGet);
    if (!gated) return answer(gated.error().code, gated.error().message);
    struct stat st {};
    const auto& p = gated->Path();
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) {
        core::userlog::SendUserLog(2, *user, "file({}) unexist", path);
        return answer(web::kCodeFail, "文件不存在");
    }
    core::userlog::SendUserLog(2, *user, "file({}) exist", path);
    answer(web::kCodeSuccess, "文件存在");
}

void FolderExist(web::Context& c) {
    auto user = CheckCaller(c, {});
    if (!user) return;
    std::string path;
    if (!BindUploadFileData(c, path)) return Json400(c, web::kCodeFail, "获取参数失败");
    auto gated = FilePermissionProcess(*user, path, kOpGet);
    if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);
    const auto& p = gated->Path();
    if (p.empty() || core::IsObjectAttribute(p) < 0)
        return web::ReplyJson(c, web::kCodeListFailed, web::kMsgDirMissing);
    web::ReplyJson(c, web::kCodeSuccess, "目录存在");
}

// Lenient on purpose: a member that is no text reads as "".
std::string Text(const nlohmann::json& j, const char* key) {
    return core::JsonGetOr<std::string>(j, key, {}).value_or(std::string());
}

void MutiFileExist(web::Context& c) {
    auto user = CheckCaller(c, {});
    if (!user) return;
    auto body = c.ReadBody(kMaxJsonBody);
    auto list = body ? core::ParseJson(*body) : nlohmann::json();
    bool ok = body && list.is_array();
    // Checked in place: a copy of a request value recurses once per level.
    if (ok)
        for (const auto& e : list)
            if (!e.is_object() || !core::JsonGetOr<std::int64_t>(e, "size", 0)) ok = false;
    if (!ok) return web::ReplyJson(c, web::kCodeFail, "解析失败");

    auto results = nlohmann::ordered_json::array();
    for (const auto& e : list) {
        const auto path = Text(e, "path"), key = Text(e, "key"), prev = Text(e, "prevPath"),
                   backup = Text(e, "backupPath");
        const std::int64_t size = core::JsonGetOr<std::int64_t>(e, "size", 0).value_or(0);
        auto refuse = [&](const GateRefusal& r) { web::ReplyJson(c, r.code, r.message); };
        std::string prevGated;
        bool prevReadOnly = false;
        if (!backup.empty()) {
            auto b = FilePermissionProcess(*user, backup, kOpGet);
            if (!b) return refuse(b.error());
            if (core::IsObjectAttribute(b->Path()) != 0) {
                core::userlog::SendUserLog(2, *user, "upload folder failed, path({}) unexist",
                                           backup);
                return web::ReplyJson(c, web::kCodeFail, web::kMsgDirMissing);
            }
        }
        // Every path of the entry must lie within the caller's grants.
        auto p = FilePermissionProcess(*user, prev, kOpGet);
        if (!p) return refuse(p.error());
        prevGated = p->Path();
        prevReadOnly = p->ReadOnly();
        auto target = FilePermissionProcess(*user, path, kOpGet);
        if (!target) return refuse(target.error());

        nlohmann::ordered_json row;
        struct stat st {};
        if (target->Path().empty() || ::stat(target->Path().c_str(), &st) != 0) {
            row["res"] = "file nomatch";
            std::error_code ec;
            // Asking never writes into a read-only grant.
            if (!prevGated.empty() && !prevReadOnly && !std::filesystem::exists(prevGated, ec)) {
                std::filesystem::create_directories(prevGated, ec);
                if (ec)
                    return web::ReplyJson(c, web::kCodeFail, "创建目录" + prev + "失败");
            }
        } else {
            const bool differs = size > 0 && size != static_cast<std::int64_t>(st.st_size);
            row["res"] = differs ? "file nomatch" : "file match";
        }
        row["key"] = key;
        row["path"] = prev;
        results.push_back(std::move(row));
    }
    web::ReplyJson(c, web::kCodeSuccess, "返回成功",
                   {{"data", results.empty() ? nlohmann::ordered_json() : results}});
}

const web::HandlerRegistrar kFileExistPost{"FileExistPost", FileExistPost};
const web::HandlerRegistrar kFolderExist{"FolderExist", FolderExist};
const web::HandlerRegistrar kMutiFileExist{"MutiFileExist", MutiFileExist};

}  // namespace

}  // namespace qvhub::files
