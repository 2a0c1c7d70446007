// The routes another installation's sync task writes through: a token for an account
// name and password digest, then file information, listings, removals, new folders and
// uploads, each proved by name and token and judged by that account's own grants.

#include "sync/peer_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/settings_store.h"
#include "files/multipart_upload.h"
#include "files/path_gate.h"
#include "files/staged_file.h"
#include "frame/sign_in.h"
#include "platform/clock.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::sync {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using web::Context;

bool IsHiddenSyncName(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kSystemNames = {
        "System Volume Information", "Config.Msi",   "hiberfil.sys",      "pagefile.sys",
        "swapfile.sys",              "BOOTNXT",      "DumpStack.log.tmp", "bootmgr"};
    if (name.starts_with('.') || name.starts_with('$')) return true;
    return std::find(kSystemNames.begin(), kSystemNames.end(), name) != kSystemNames.end();
}

Json FileStatJson(const std::string& name, const struct stat& st) {
    // Keys in alphabetical order, as every reply of these routes.
    Json j;
    j["isDir"] = S_ISDIR(st.st_mode);
    j["modTime"] = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    j["name"] = name;
    j["size"] = static_cast<std::int64_t>(st.st_size);
    return j;
}

namespace {

void Reply(Context& c, int code, std::string_view msg, std::optional<Json> data = {}) {
    Json j;
    if (data) j["data"] = std::move(*data);
    j["errCode"] = code;
    j["errMsg"] = std::string(msg);
    c.Json(200, j);
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

void GetFileSyncToken(Context& c) {
    const auto name = c.PostForm("username");
    const auto digest = c.PostForm("password");
    if (name.empty() || digest.empty()) return Reply(c, 1, "username or password is null");
    const auto now = UnixNow();
    struct Outcome {
        bool known = false;
        frame::AuthOutcome auth;
        std::string token;
        bool fileSwitch = false;
    };
    // The digest goes through the sign-in's own check, so wrong ones count toward the
    // account's lock-out and a locked account gets nothing here either.
    const auto o = core::Settings().Mutate([&](core::TotalAllData& live) {
        Outcome out;
        out.fileSwitch = live.BasicData.FileSwitch;
        const auto it = std::find_if(live.UserInfo.begin(), live.UserInfo.end(),
                                     [&](const core::UserInfo& u) { return u.Username == name; });
        if (it == live.UserInfo.end()) return out;
        out.known = true;
        out.auth = frame::AuthUser(live, name, digest, now);
        if (out.auth.ok()) out.token = it->SyncFileToken;
        return out;
    });
    if (!o.known) return Reply(c, 1, "name unexist");
    if (!o.auth.ok()) {
        core::qvlog::Info("{} file sync token refused({})", name, o.auth.message);
        return Reply(c, 1, "auth failed");
    }
    if (o.token.empty()) return Reply(c, 1, "token is null");
    // A peer brings no session, so only the global switch counts here.
    if (!o.fileSwitch) return Reply(c, 1, web::kMsgFileServiceOff);
    Json j;
    j["errCode"] = 0;
    j["errMsg"] = std::string(web::kMsgSuccess);
    j["token"] = o.token;
    c.Json(200, j);
}

bool HasParentStep(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.substr(start, i - start) == "..") return true;
            start = i + 1;
        }
    }
    return false;
}

struct Permit {
    std::string path;  // the gate's path; empty for an empty request path
};

// The account by name and token, its switch, then its grants for the path. Answers the
// refusal itself.
std::optional<Permit> FileSyncPermission(Context& c, const std::string& user,
                                         const std::string& token, const std::string& path,
                                         std::string_view operation) {
    struct Found {
        bool fileSwitch = false;
        bool found = false;
        bool ownSwitch = false;
        std::vector<core::DirentPermisson> dirs;
    };
    const auto f = core::Settings().Read([&](const core::TotalAllData& live) {
        Found out;
        out.fileSwitch = live.BasicData.FileSwitch;
        for (const auto& u : live.UserInfo) {
            // Every account is compared in full, so the time does not tell which matched.
            const bool nameOk = frame::SameSecret(u.Username, user);
            const bool tokenOk = !u.SyncFileToken.empty() && frame::SameSecret(u.SyncFileToken, token);
            if (nameOk && tokenOk && !out.found) {
                out.found = true;
                out.ownSwitch = u.LocalFileSwitch;
                out.dirs.assign(u.LocalDir.begin(), u.LocalDir.end());
            }
        }
        return out;
    });
    if (!f.fileSwitch) {
        Reply(c, web::kCodeRefused, web::kMsgFileServiceOff);
        return std::nullopt;
    }
    if (!f.found) {
        Reply(c, 1, "token is error");
        return std::nullopt;
    }
    if (!f.ownSwitch) {
        Reply(c, web::kCodeRefused, web::kMsgUserFileServiceOff);
        return std::nullopt;
    }
    // An empty path passes; each operation then answers for it.
    if (path.empty()) return Permit{};
    // A peer on the other platform may take "\" for a separator: ".." between either
    // kind is never followed, whatever the gate would make of the name.
    if (HasParentStep(path)) {
        Reply(c, web::kCodeNoPathRight, std::string(web::kMsgNoPathRight) + path);
        return std::nullopt;
    }
    auto gated = files::AccountPermissionProcess(user, f.dirs, path, operation);
    if (!gated) {
        Reply(c, gated.error().code, gated.error().message);
        return std::nullopt;
    }
    return Permit{gated->Path()};
}

std::optional<Permit> Check(Context& c, std::string_view operation) {
    return FileSyncPermission(c, c.PostForm("username"), c.PostForm("token"), c.PostForm("path"),
                              operation);
}

void FileStat(Context& c) {
    const auto p = Check(c, files::kOpUpload);
    if (!p) return;
    struct stat st {};
    if (p->path.empty() || ::stat(p->path.c_str(), &st) != 0) return Reply(c, 1, "failed");
    const auto name = p->path == "/" ? std::string("/") : fs::path(p->path).filename().string();
    Reply(c, 0, web::kMsgSuccess, FileStatJson(name, st));
}

void ReadDir(Context& c) {
    const auto p = Check(c, files::kOpUpload);
    if (!p) return;
    const auto failed = "readdir path(" + p->path + ")err";
    std::error_code ec;
    fs::directory_iterator it(p->path.empty() ? fs::path() : fs::path(p->path), ec);
    if (ec) return Reply(c, 1, failed);
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!IsHiddenSyncName(name)) names.push_back(std::move(name));
    }
    if (ec) return Reply(c, 1, failed);
    std::sort(names.begin(), names.end());
    Json list = Json::array();
    for (const auto& name : names) {
        struct stat st {};
        const auto full = (fs::path(p->path) / name).string();
        // An entry that vanished or whose link is broken is listed as the entry itself.
        if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
        list.push_back(FileStatJson(name, st));
    }
    Reply(c, 0, web::kMsgSuccess, list.empty() ? Json(nullptr) : std::move(list));
}

void RemoveAll(Context& c) {
    const auto p = Check(c, files::kOpDelete);
    if (!p) return;
    if (p->path.empty()) return Reply(c, 0, web::kMsgSuccess);
    std::error_code ec;
    fs::remove_all(p->path, ec);
    if (ec) {
        core::qvlog::Error("remove {} error: {}", p->path, ec.message());
        return Reply(c, 1, "failed");
    }
    Reply(c, 0, web::kMsgSuccess);
}

Status MakeFolders(const std::string& path) {
    if (path.empty()) return Fail("mkdir : no such file or directory");
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec && !fs::is_directory(path, ec)) return Fail("mkdir {}: not a directory", path);
    if (ec) return Fail("mkdir {}: {}", path, ec.message());
    return {};
}

void MkdirAll(Context& c) {
    const auto p = Check(c, files::kOpUpload);
    if (!p) return;
    if (auto s = MakeFolders(p->path); !s) {
        core::qvlog::Error("{}", s.error());
        return Reply(c, 1, "failed");
    }
    Reply(c, 0, web::kMsgSuccess);
}

// The upload. When the text fields come first the account and path are judged before a
// byte of the file is written, and the file goes straight into a staging file beside its
// target; a file part that comes before them is staged in the temporary storage, at most
// a few MiB while the name and token are still unknown, and dropped on refusal.
class SyncUpload {
  public:
    static constexpr std::size_t kUnprovedStaging = 4 << 20;

    explicit SyncUpload(Context& c) : c_(c) {}

    void Run() {
        auto status = body_.Read(c_);
        if (answered_) return;
        if (!status) {
            core::qvlog::Error("sync upload: {}", status.error());
            return Reply(c_, 1, status.error().message);
        }
        if (!permit_ && !Judge()) return;
        if (!body_.hasFile() || !body_.fileComplete()) return Reply(c_, 1, "http: no such file");
        Finish();
    }

  private:
    bool Judge() {
        auto p = FileSyncPermission(c_, body_.Field("username"), body_.Field("token"),
                                    body_.Field("path"), files::kOpUpload);
        if (!p) {
            answered_ = true;
            return false;
        }
        permit_ = std::move(*p);
        return true;
    }

    std::string Folder() const {
        const auto parent = fs::path(permit_->path).parent_path().string();
        return parent.empty() ? std::string("/") : parent;
    }

    Status PrepareTarget() {
        if (permit_->path.empty()) return Fail("open : no such file or directory");
        return MakeFolders(Folder());
    }

    Result<std::optional<files::StagedFile>> FileBegins() {
        if (!permit_) {
            if (!body_.Has("username") || !body_.Has("token")) {
                // A caller not yet proved stages only a little ahead of its name and token
                // (peers send the fields first), so nobody fills the disk unchecked.
                body_.LimitTemporaryStaging(kUnprovedStaging);
                return std::optional<files::StagedFile>();
            }
            if (body_.Has("path")) {
                if (!Judge()) return Fail("answered");
            } else if (!FileSyncPermission(c_, body_.Field("username"), body_.Field("token"), {},
                                           files::kOpUpload)) {
                answered_ = true;
                return Fail("answered");
            }
        }
        // Proved, but the path comes after the file: staged in the temporary storage.
        if (!permit_) return std::optional<files::StagedFile>();
        const auto prepared = PrepareTarget();
        auto staged = prepared ? files::StagedFile::Create(Folder())
                               : Result<files::StagedFile>(std::unexpected(prepared.error()));
        if (!staged) {
            Reply(c_, 1, staged.error().message);
            answered_ = true;
            return Fail("answered");
        }
        return std::optional<files::StagedFile>(std::move(*staged));
    }

    void Finish() {
        if (auto s = PrepareTarget(); !s) return Reply(c_, 1, s.error().message);
        const auto& target = permit_->path;
        const auto folder = Folder();
        std::optional<files::StagedFile> here;
        files::StagedFile* ready = &body_.staged();
        if (ready->folder() != folder) {
            // Staged before the path was known: one copy beside the target.
            auto made = files::StagedFile::Create(folder);
            if (!made) return Reply(c_, 1, made.error().message);
            here.emplace(std::move(*made));
            if (auto s = here->CopyFrom(*ready); !s) return Reply(c_, 1, s.error().message);
            ready = &*here;
        }
        const auto modTime = body_.Field("modTime");
        if (!modTime.empty()) {
            std::int64_t secs = 0;
            const char* end = modTime.data() + modTime.size();
            auto [ptr, ec] = std::from_chars(modTime.data() + (modTime.front() == '+' ? 1 : 0),
                                             end, secs);
            if (ec != std::errc() || ptr != end)
                core::qvlog::Error("get time({}) error(invalid syntax)", modTime);
            else
                (void)ready->SetTime(secs);
        }
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return Reply(c_, 1, fmt::format("open {}: is a directory", target));
        if (auto s = ready->Replace(target); !s) return Reply(c_, 1, s.error().message);
        Reply(c_, 0, "上传成功");
    }

    Context& c_;
    files::MultipartUpload body_{"upload",
                                 [this](const files::MultipartUpload::FilePart&) {
                                     return FileBegins();
                                 }};
    bool answered_ = false;
    std::optional<Permit> permit_;
};

void UploadPost(Context& c) {
    SyncUpload(c).Run();
}

const web::HandlerRegistrar kGetFileSyncToken{"GetFileSyncToken", GetFileSyncToken};
const web::HandlerRegistrar kFileStat{"FileStat", FileStat};
const web::HandlerRegistrar kReadDir{"ReadDir", ReadDir};
const web::HandlerRegistrar kRemoveAll{"RemoveAll", RemoveAll};
const web::HandlerRegistrar kMkdirAll{"MkdirAll", MkdirAll};
const web::HandlerRegistrar kUploadPost{"UploadPost", UploadPost};

}  // namespace

}  // namespace qvhub::sync
