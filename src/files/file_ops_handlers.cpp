// The handlers of the changing file operations: create folder and file (also for a share
// visitor whose link allows changes), delete, rename, move, copy and the execute modes.
// Each passes the file switches and the path gate for every path it touches, runs the
// operation, writes the outcome to the user log and answers {"errCode", "errMsg"}.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/settings_store.h"
#include "core/user_log.h"
#include "files/create_visitor.h"
#include "files/file_ops.h"
#include "files/path_gate.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kMsgCurrentPathNull = "currentPath is null";
constexpr std::string_view kMsgNameNull = "file name is null";
constexpr std::string_view kMsgPathNull = "path is null";
constexpr std::string_view kModeRun = "3";

void Log(int level, std::string_view user, std::string text) {
    core::userlog::SendUserLog(level, user, "{}", text);
}

void Answer(web::Context& c, const oper::OpResult& r) {
    web::ReplyJson(c, r.code, r.message);
}

// The signed-in caller, or the answer 1000 "未登录".
std::optional<web::SessionAnswer> Caller(web::Context& c) {
    auto session = web::GetSession(c);
    if (!session.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return std::nullopt;
    }
    return session;
}

// The file switches for the caller; off: the warning and the answer 1001.
bool SwitchOn(web::Context& c, std::string_view user, std::string_view offEntry) {
    const auto sw = GetFileSwitchStatus(user);
    if (sw.ok) return true;
    Log(2, user, std::string(offEntry));
    web::ReplyJson(c, web::kCodeRefused, sw.message);
    return false;
}

// The gate for one path; a refusal is answered with refusalCode, or the gate's own code
// when it is 0.
std::optional<GatedPath> Gate(web::Context& c, std::string_view user, std::string_view path,
                              std::string_view operation, int refusalCode = 0) {
    auto gated = FilePermissionProcess(user, path, operation);
    if (gated) return std::move(*gated);
    web::ReplyJson(c, refusalCode ? refusalCode : gated.error().code, gated.error().message);
    return std::nullopt;
}

oper::RecycleOptions LiveRecycle() {
    return core::Settings().Read([](const core::TotalAllData& live) {
        return oper::RecycleOptions{live.BasicData.RecycleFlag, live.BasicData.TmpStorage};
    });
}

bool GlobalFileSwitch() {
    return core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.FileSwitch; });
}

void Create(web::Context& c, bool folder) {
    const std::string_view what = folder ? "create folder" : "create file";
    const auto operation = folder ? kOpCreateFolder : kOpCreateFile;
    std::string user;
    std::optional<GatedPath> gated;
    const auto session = web::GetSession(c);
    if (session.signedIn) {
        user = session.username;
        if (!SwitchOn(c, user, fmt::format("{} error, file switch is off", what))) return;
        std::string path = c.PostForm("path");
        // The page sends the folder it shows in "currentPath"; without it "path" is read
        // below the caller's root string, as text.
        if (c.PostForm("currentPath").empty()) path = session.root + path;
        gated = Gate(c, user, path, operation);
    } else {
        // A share visitor acts for the link's owner, inside the shared folder; only the
        // global switch applies.
        auto visitor = AdmitCreateVisitor(c, what);
        if (!visitor) return;
        user = visitor->owner;
        if (!GlobalFileSwitch()) {
            Log(2, user, fmt::format("{} error, file switch is off", what));
            web::ReplyJson(c, web::kCodeRefused, web::kMsgFileServiceOff);
            return;
        }
        auto checked = visitor->gate(operation);
        if (!checked) return web::ReplyJson(c, checked.error().code, checked.error().message);
        gated = std::move(*checked);
    }
    if (!gated) return;
    const auto& p = gated->Path();
    const auto r = folder ? oper::CreateFolder(p) : oper::CreateFile(p);
    if (r.code == 0)
        Log(1, user, fmt::format("{}({}) success", what, p));
    else
        Log(2, user, fmt::format("{}({}) failed({})", what, p, r.message));
    Answer(c, r);
}

void CreateFolder(web::Context& c) {
    Create(c, true);
}

void CreateFile(web::Context& c) {
    Create(c, false);
}

void DeleteObject(web::Context& c) {
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    if (!SwitchOn(c, user, "delete  error, file switch is off")) return;
    auto gated = Gate(c, user, c.request.Query("path"), kOpDelete, web::kCodeNoPathRight);
    if (!gated) return;
    const auto& p = gated->Path();
    const auto r = oper::DeleteObject(p, LiveRecycle());
    if (r.code == 0)
        Log(1, user, fmt::format("delete {} success", p));
    else
        Log(2, user, fmt::format("delete {} failed({})", p, r.message));
    Answer(c, r);
}

void RenameObject(web::Context& c) {
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    if (!SwitchOn(c, user, "rename  error, file switch is off")) return;
    const auto name = c.PostForm("rename");
    auto gated = Gate(c, user, c.PostForm("path"), kOpRename);
    if (!gated) return;
    const auto& p = gated->Path();
    // The new name stays in the object's folder: a name with a separator is refused by
    // the operation before anything is looked at.
    if (oper::IsOneElement(name)) {
        const auto slash = p.rfind('/');
        const std::string parent =
            slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
        if (!Gate(c, user, parent + "/" + name, kOpRename)) return;
    }
    const auto r = oper::RenameObject(p, name);
    if (r.code == 0)
        Log(1, user, fmt::format("rename ({}->{}) success", p, name));
    else
        Log(2, user, fmt::format("rename ({}->{}) failed({})", p, name, r.message));
    Answer(c, r);
}

void MoveOrCopy(web::Context& c, bool move) {
    const std::string_view what = move ? "move" : "copy";
    const auto operation = move ? kOpMove : kOpCopy;
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    if (!SwitchOn(c, user, fmt::format("{}  error, file switch is off", what))) return;
    const auto path = c.PostForm("path");
    const auto name = c.PostForm("name");
    if (path.empty()) return web::ReplyJson(c, web::kCodeFail, kMsgCurrentPathNull);
    if (name.empty()) return web::ReplyJson(c, web::kCodeFail, kMsgNameNull);
    std::string destFolder = c.PostForm("destPath");
    if (destFolder.empty()) destFolder = session->root;
    // The page's relative form ("./", "../x") is read from the source folder.
    if (c.PostForm("method") != "direct") destFolder = path + "/" + destFolder;

    auto folder = Gate(c, user, path, operation);
    if (!folder) return;
    auto source = Gate(c, user, path + "/" + name, operation);
    if (!source) return;
    auto dest = Gate(c, user, destFolder, operation);
    if (!dest) return;
    auto target = Gate(c, user, destFolder + "/" + name, operation);
    if (!target) return;

    const auto r = move ? oper::MoveObject(folder->Path(), source->Path(), target->Path())
                        : oper::CopyObject(folder->Path(), source->Path(), target->Path());
    if (r.code == 0)
        Log(1, user, fmt::format("{} ({}->{}) success", what, folder->Path(), dest->Path()));
    else
        Log(2, user,
            fmt::format("{} ({}->{}) failed({})", what, folder->Path(), dest->Path(), r.message));
    Answer(c, r);
}

void MoveObject(web::Context& c) {
    MoveOrCopy(c, true);
}

void CopyObject(web::Context& c) {
    MoveOrCopy(c, false);
}

void OperObjectExec(web::Context& c) {
    const auto session = Caller(c);
    if (!session) return;
    const auto& user = session->username;
    if (!SwitchOn(c, user, "chmod  error, file switch is off")) return;
    const auto path = c.PostForm("path");
    if (path.empty()) return web::ReplyJson(c, web::kCodeFail, kMsgPathNull);
    auto gated = Gate(c, user, path, kOpExec, web::kCodeNoPathRight);
    if (!gated) return;
    const auto& p = gated->Path();
    const auto mode = c.PostForm("oper");
    // Running a program runs it as the service's account: administrators only.
    if (mode == kModeRun && !web::IsAdministrator(user)) {
        Log(2, user, fmt::format("chmod {} failed({})", p, web::kMsgNotAdmin));
        return web::ReplyNotAdmin(c);
    }
    const auto r = oper::OperObjectExec(p, mode);
    if (r.code == 0)
        Log(1, user, fmt::format("chmod {} success", p));
    else
        Log(2, user, fmt::format("chmod {} failed({})", p, r.message));
    Answer(c, r);
}

const web::HandlerRegistrar kCreateFolder{"CreateFolder", CreateFolder};
const web::HandlerRegistrar kCreateFile{"CreateFile", CreateFile};
const web::HandlerRegistrar kDeleteObject{"DeleteObject", DeleteObject};
const web::HandlerRegistrar kRenameObject{"RenameObject", RenameObject};
const web::HandlerRegistrar kMoveObject{"MoveObject", MoveObject};
const web::HandlerRegistrar kCopyObject{"CopyObject", CopyObject};
const web::HandlerRegistrar kOperObjectExec{"OperObjectExec", OperObjectExec};

}  // namespace
}  // namespace qvhub::files
