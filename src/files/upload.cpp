// Uploads of one file ("upload-file") and of one file of a folder tree ("upload-folder").
// Once the form has named the target folder, the file's bytes go straight into a staging
// file in that folder, which takes the target's name only when the whole part has
// arrived. A part that comes before the "path" field is staged in the temporary storage
// and linked (or, across file systems, copied) into place at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <expected>
#include <optional>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/multipart_upload.h"
#include "files/path_gate.h"
#include "files/share_visitor.h"
#include "files/staged_file.h"
#include "files/upload.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {

Result<std::int64_t> BindUploadTime(const web::Fields& fields) {
    const auto* text = web::FindField(fields, "time");
    if (!text || text->empty()) return 0;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data() + (text->front() == '+' ? 1 : 0), end, value);
    if (ec == std::errc::result_out_of_range)
        return Fail("strconv.ParseInt: parsing \"{}\": value out of range", *text);
    if (ec != std::errc() || p != end)
        return Fail("strconv.ParseInt: parsing \"{}\": invalid syntax", *text);
    return value;
}

std::string UploadRelativeFolder(std::string_view disposition) {
    constexpr std::string_view kKey = "filename=\"";
    const auto at = disposition.find(kKey);
    if (at == std::string_view::npos) return ".";
    const auto start = at + kKey.size();
    // The shortest quoted text of at least one character.
    const auto close = disposition.find('"', start + 1);
    if (close == std::string_view::npos || start >= disposition.size()) return ".";
    const auto name = disposition.substr(start, close - start);
    const auto cut = name.find_last_of("/\\");
    if (cut == std::string_view::npos) return ".";
    return std::string(name.substr(0, cut));
}

std::string UploadFileName(std::string_view partFileName) {
    const auto cut = partFileName.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? partFileName
                                                     : partFileName.substr(cut + 1));
}

namespace {

struct Caller {
    std::string user;  // whose rights apply and whose name the user log writes
    std::string root;  // what an empty "path" stands for
    bool visitor = false;
    ShareVisitor share;  // the link a visitor came through
};

// One upload handler's texts and rules.
struct Kind {
    bool folder = false;
    std::string_view noun;  // "file" or "folder" in the visitor entries
};
constexpr Kind kFileUpload{false, "file"};
constexpr Kind kFolderUpload{true, "folder"};

std::string Join(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

void Plain400(web::Context& c, std::string text) {
    c.String(400, std::move(text));
}

// A caller refused: the visitor entries of the user log and the route's answer.
void ReplyRefused(web::Context& c, const Kind& kind, std::string_view id,
                  const std::optional<VisitorDenied>& denied) {
    if (!denied) return web::ReplyJson(c, web::kCodeFail, "上传失败，没有登陆");
    const auto& r = *denied;
    switch (r.kind) {
        case VisitorRefusal::NotFound:
            core::userlog::SendUserLog(2, "", "upload {} error, not found share ID:{}", kind.noun,
                                       id);
            break;
        case VisitorRefusal::Stopped:
            core::userlog::SendUserLog(2, "", "upload {} error, share ID:{} stop", kind.noun, id);
            break;
        case VisitorRefusal::Expired:
            core::userlog::SendUserLog(2, "", "upload {} error, share ID:{} expire", kind.noun, id);
            break;
        case VisitorRefusal::PasswordNeeded:
            core::userlog::SendUserLog(2, "", "upload file password error, share ID:{}", id);
            break;
        case VisitorRefusal::ReadOnly:
        case VisitorRefusal::Outside:
            break;
    }
    ReplyVisitorRefusal(c, r);
}

// Who uploads: a signed-in user, or a visitor of a link with the edit right. The
// shared-root test follows once the target folder is known. Needs only the cookie and
// in-memory tables, so it also runs before a byte of the body is read.
std::expected<Caller, std::optional<VisitorDenied>> FindCaller(web::Context& c) {
    const auto session = web::GetSession(c);
    if (session.signedIn) return Caller{session.username, session.root, false, {}};
    const auto id = c.request.Query("id");
    if (id.empty()) return std::unexpected(std::nullopt);
    auto v = CheckShareVisitor(c, id, {}, true);
    if (v) return Caller{v->owner, v->root, true, *v};
    return std::unexpected(std::move(v.error()));
}

std::optional<Caller> SettleCaller(web::Context& c, const Kind& kind) {
    auto caller = FindCaller(c);
    if (caller) return std::move(*caller);
    ReplyRefused(c, kind, c.request.Query("id"), caller.error());
    return std::nullopt;
}

// Before the body: a caller who would be refused is answered on the network thread.
web::Handler AdmitUpload(web::Context& c, const Kind& kind) {
    auto caller = FindCaller(c);
    if (caller) return {};
    return [kind, id = c.request.Query("id"), denied = std::move(caller.error())](web::Context& ctx) {
        ReplyRefused(ctx, kind, id, denied);
    };
}

class Upload {
  public:
    Upload(web::Context& c, Caller caller, Kind kind)
        : c_(c), caller_(std::move(caller)), kind_(kind) {}

    void Run() {
        if (!SwitchOn()) return;
        Receive();
        if (answered_) return;
        Finish();
    }

  private:
    enum class Plan { Go, Defer, Answered };

    bool SwitchOn() {
        const auto sw = caller_.visitor ? GetFileSwitchStatus(web::kNologinUser)
                                        : GetFileSwitchStatus(caller_.user);
        if (sw.ok) return true;
        const auto text = kind_.folder ? "upload folder error, file switch is off: " + sw.message
                                       : "upload file error, file switch is off " + sw.message;
        Entry(2, text);
        Plain400(c_, text);
        return false;
    }

    void Entry(int level, std::string_view text) {
        core::userlog::SendUserLog(level, caller_.user, "{}", text);
    }

    void Answer400(std::string_view text) {
        Entry(2, text);
        Plain400(c_, std::string(text));
        answered_ = true;
    }

    void FileError(std::string_view error) {
        if (kind_.folder) {
            Answer400(fmt::format("upload folder error, file err: {}", error));
        } else {
            Entry(2, fmt::format("upload file error, file err: {}", error));
            Plain400(c_, fmt::format("file err : {}", error));
            answered_ = true;
        }
    }

    // Binding of "path" and "time", then the target folder through the gates; the
    // folder upload also creates it and refuses a target that exists already.
    Plan PlanTarget(bool final) {
        if (!final && !body_.Has("path")) return Plan::Defer;
        auto time = BindUploadTime(body_.fields());
        if (!time) {
            const auto& err = time.error().message;
            if (kind_.folder) {
                Answer400(fmt::format("upload folder error, err: {}", err));
            } else {
                core::qvlog::Error("{}", err);
                Answer400(fmt::format("upload file:{} error, err: {}", fileName_, err));
            }
            return Plan::Answered;
        }
        time_ = *time;
        std::string path = body_.Field("path");
        core::qvlog::Debug("mData:{{{} {}}}", path, time_);
        core::qvlog::Debug("Filename:{}", fileName_);
        if (path.empty()) path = caller_.root;
        std::string asked = kind_.folder ? path + "/" + relative_ + "/" : path;
        // A visitor: the owner's gate, then held to the shared root as written and on disk.
        ShareVisitor share = caller_.share;
        share.path = asked;
        auto gated = caller_.visitor ? VisitorPath(share, kOpUpload)
                                     : FilePermissionProcess(caller_.user, asked, kOpUpload);
        if (caller_.visitor && !gated && gated.error().message == kMsgShareOutside)
            return OutsideRoot();
        if (!gated) {
            Answer400(fmt::format("upload {} failed, path permissions denied {}",
                                  NormalisePath(asked), gated.error().message));
            return Plan::Answered;
        }
        folder_ = gated->Path();
        target_ = Join(folder_, fileName_);
        struct stat st {};
        if (kind_.folder) {
            std::error_code ec;
            std::filesystem::create_directories(folder_, ec);
            if (ec || core::IsObjectAttribute(folder_) != 0) {
                const auto why = ec ? ec.message() : std::string("not a directory");
                const auto text = fmt::format("create dir({}) err : {}", folder_, why);
                Entry(2, "upload folder error, " + text);
                c_.Json(400, text);
                answered_ = true;
                return Plan::Answered;
            }
            if (::lstat(target_.c_str(), &st) == 0) return Exists();
        } else if (::lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                   !std::filesystem::is_empty(target_, ignored_)) {
            return Exists();
        }
        return Plan::Go;
    }

    Plan OutsideRoot() {
        web::ReplyJson(c_, web::kCodeFail, kMsgShareOutside);
        answered_ = true;
        return Plan::Answered;
    }

    Plan Exists() {
        core::qvlog::Warning("{} is exist", target_);
        if (kind_.folder) {
            Entry(2, fmt::format("upload folder error, {} is exist", target_));
            Plain400(c_, fmt::format("{} is exist", target_));
            answered_ = true;
        } else {
            Answer400(fmt::format("upload file error, {} is exist", target_));
        }
        return Plan::Answered;
    }

    void CreateFailed(std::string_view error) {
        if (kind_.folder) {
            Entry(2, fmt::format("upload folder error, path unexist:{}", target_));
            Plain400(c_, fmt::format("path unexist:{}", target_));
            answered_ = true;
        } else {
            Answer400(fmt::format("upload file error, create file {} error {}", target_, error));
        }
    }

    void SaveFailed() {
        if (kind_.folder) {
            Entry(2, fmt::format("upload folder error,save failed: {}", target_));
            Plain400(c_, "save failed");
            answered_ = true;
        } else {
            Answer400(fmt::format("upload file error, save failed : {}", target_));
        }
    }

    // The file part begins: its name, then the target folder when the form has named
    // it already; otherwise the reader stages it in the temporary storage.
    Result<std::optional<StagedFile>> FileBegins(const MultipartUpload::FilePart& part) {
        fileName_ = UploadFileName(part.fileName);
        relative_ = UploadRelativeFolder(part.disposition);
        if (fileName_.empty() || fileName_ == "." || fileName_ == "..") {
            FileError("invalid file name " + part.fileName);
            return Fail("answered");
        }
        switch (PlanTarget(false)) {
            case Plan::Answered: return Fail("answered");
            case Plan::Go: {
                auto staged = StagedFile::Create(folder_);
                if (!staged) {
                    CreateFailed(staged.error().message);
                    return Fail("answered");
                }
                planned_ = true;
                return std::optional<StagedFile>(std::move(*staged));
            }
            case Plan::Defer: break;
        }
        return std::optional<StagedFile>();
    }

    void Receive() {
        auto status = body_.Read(c_);
        if (answered_) return;
        if (!status) {
            core::qvlog::Error("upload {}: {}", target_.empty() ? fileName_ : target_,
                               status.error());
            // Cut off or broken: nothing is put in place.
            if (body_.writeFailed() || (body_.hasFile() && !target_.empty())) return SaveFailed();
            return FileError(status.error().message);
        }
        if (!body_.hasFile() || !body_.fileComplete()) return FileError("http: no such file");
    }

    void Finish() {
        if (!planned_) {
            if (PlanTarget(true) == Plan::Answered) return;
        } else if (auto time = BindUploadTime(body_.fields()); !time) {
            // A "time" that came after the file's bytes: still nothing is stored.
            if (kind_.folder)
                return Answer400(fmt::format("upload folder error, err: {}", time.error()));
            core::qvlog::Error("{}", time.error());
            return Answer400(fmt::format("upload file:{} error, err: {}", fileName_, time.error()));
        } else {
            time_ = *time;
        }
        if (time_ > 0) {
            if (auto s = body_.staged().SetTime(time_); !s) {
                if (!kind_.folder)
                    return Answer400(fmt::format("upload file error, update {} time error : {}",
                                                 target_, s.error()));
                Entry(2, fmt::format("update {} time error : {}", target_, s.error()));
            }
        }
        if (!Install()) return;
        Entry(1, fmt::format("upload {} success({})", kind_.folder ? "folder" : "file", target_));
        c_.String(201, kind_.folder ? "upload success" : "upload successful");
    }

    bool Install() {
        struct stat st {};
        if (!kind_.folder && ::lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::rmdir(target_.c_str()) != 0) {
            Exists();
            return false;
        }
        auto put = [&](StagedFile& f) {
            return kind_.folder ? f.InstallNew(target_) : f.Replace(target_);
        };
        auto& staged = body_.staged();
        auto done = put(staged);
        if (!done && staged.folder() != folder_) {
            // Staged on another file system: one copy into the target folder.
            auto here = StagedFile::Create(folder_);
            if (!here) {
                CreateFailed(here.error().message);
                return false;
            }
            if (auto s = here->CopyFrom(staged); !s) {
                SaveFailed();
                return false;
            }
            if (time_ > 0) (void)here->SetTime(time_);
            done = put(*here);
        }
        if (!done) {
            if (kind_.folder && ::lstat(target_.c_str(), &st) == 0)
                Exists();
            else
                CreateFailed(done.error().message);
            return false;
        }
        return true;
    }

    web::Context& c_;
    Caller caller_;
    Kind kind_;
    MultipartUpload body_{"file", [this](const MultipartUpload::FilePart& part) {
                              return FileBegins(part);
                          }};
    bool planned_ = false;
    bool answered_ = false;
    std::string fileName_;
    std::string relative_ = ".";
    std::string folder_;
    std::string target_;
    std::int64_t time_ = 0;
    std::error_code ignored_;
};

void RunUpload(web::Context& c, Kind kind) {
    auto caller = SettleCaller(c, kind);
    if (!caller) return;
    Upload(c, std::move(*caller), kind).Run();
}

void FileuploaFilePost(web::Context& c) {
    RunUpload(c, kFileUpload);
}

void FileuploaFolderPost(web::Context& c) {
    RunUpload(c, kFolderUpload);
}

const web::HandlerRegistrar kFileuploaFilePost{
    "FileuploaFilePost", FileuploaFilePost,
    [](web::Context& c) { return AdmitUpload(c, kFileUpload); }};
const web::HandlerRegistrar kFileuploaFolderPost{
    "FileuploaFolderPost", FileuploaFolderPost,
    [](web::Context& c) { return AdmitUpload(c, kFolderUpload); }};

}  // namespace

}  // namespace qvhub::files
