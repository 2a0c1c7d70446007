#pragma once

// The two gates in front of every file operation of a signed-in user (or of the owner a
// share visitor acts for): the file switches, and the path gate. The path gate answers
// the one path an operation may touch; nothing else is ever handed to the disk.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/settings_record.h"

namespace qvhub::files {

// Operation classes as callers name them (and as the user log writes them). "get" is
// the only one for which an empty path means "the user's own roots".
inline constexpr std::string_view kOpGet = "get";
inline constexpr std::string_view kOpNone = "none";
inline constexpr std::string_view kOpOpen = "open";
inline constexpr std::string_view kOpDownload = "download";
inline constexpr std::string_view kOpShareGet = "share get";
inline constexpr std::string_view kOpCollectGet = "collect get";
inline constexpr std::string_view kOpCopy = "copy";
inline constexpr std::string_view kOpMove = "move";
inline constexpr std::string_view kOpRename = "rename";
inline constexpr std::string_view kOpUpload = "upload";
inline constexpr std::string_view kOpCreateFile = "create file";
inline constexpr std::string_view kOpCreateFolder = "create folder";
inline constexpr std::string_view kOpExec = "exec file&folder";
inline constexpr std::string_view kOpDelete = "delete";

// A path that passed the gate. Only the gate makes one, so an operation that takes a
// GatedPath cannot touch anything but what was checked.
class GatedPath {
  public:
    // Absolute, decoded once, normalised, spelt as the grants spell it (links are not
    // replaced, so rows and breadcrumbs keep the user's view). Where it really lies, as
    // an entry and as what opening it reaches, was checked against the grants. Empty
    // means the user's own roots (class "get" only).
    const std::string& Path() const { return path_; }
    bool IsRoots() const { return path_.empty(); }
    bool ReadOnly() const { return readOnly_; }
    bool NoDelete() const { return noDelete_; }

  private:
    friend class PathGate;
    GatedPath() = default;
    std::string path_;
    bool readOnly_ = false;
    bool noDelete_ = false;
};

struct GateRefusal {
    int code = 0;         // 1002, 1005 or 1009
    std::string message;  // the errMsg callers answer
    bool operator==(const GateRefusal&) const = default;
};

using GateResult = std::expected<GatedPath, GateRefusal>;

// Whom the gate decides for: the directories granted to a user, or everything for
// "nologin" (and for an administrator's whole-machine browsing).
struct Grants {
    std::span<const core::DirentPermisson> dirs;
    bool everything = false;
};

// The gate's decision without side effects. The path is taken as its caller received it
// from the request, decoded once there and never again here: "\" as "/", "." and ".."
// resolved, then the grant match on "/" boundaries (a "/" entry decides alone; several
// matches AND their flags), then the same match for where the path really
// lies once its links are followed on disk (a link out of the grants is refused like any
// path outside them), then the operation's right. Relative paths are refused; an empty
// path is allowed for "get" only. The path in refusal messages is the caller's text.
GateResult CheckPath(const Grants& grants, std::string_view path, std::string_view operation);

// FilePermissionProcess: CheckPath for a user of the live settings ("nologin" may do
// everything; an unknown user has no grants). A refusal also goes to the user log as a
// warning under the user's name.
GateResult FilePermissionProcess(std::string_view user, std::string_view path,
                                 std::string_view operation);

// The same for an account's own grants, never "everything": for callers that found the
// account themselves (the peer sync routes, by name and token).
GateResult AccountPermissionProcess(std::string_view user,
                                    std::span<const core::DirentPermisson> dirs,
                                    std::string_view path, std::string_view operation);
// Writes a refusal's warning to the user log under user; passes the result on.
GateResult LogRefusal(std::string_view user, std::string_view path, std::string_view operation,
                      GateResult result);

// The file switches. The message is the errMsg of code 1001 when refused.
struct SwitchState {
    bool ok = true;
    std::string message;
};
// GetFileSwitchStatus for the signed-in user (empty when there is no session).
SwitchState GetFileSwitchStatus(std::string_view user);
SwitchState GetFileSwitchStatus(const core::TotalAllData& live, std::string_view user);

// --- the pieces of the gate, for tests and for callers that need only one ----------

// The lexical form: "\" as "/", runs of "/" as one, "." dropped, ".." removing
// the element before it but never the leading "/", no trailing "/" (except "/").
std::string NormalisePath(std::string_view path);

// CheckUserPath: which granted directories contain an absolute normalised path.
struct PathRights {
    bool readOnly = false;
    bool noDelete = false;
    bool found = false;
    bool operator==(const PathRights&) const = default;
};
PathRights CheckUserPath(std::span<const core::DirentPermisson> dirs, std::string_view path);

// Where an absolute normalised path really lies: every link on the way followed (at most
// 40), and the part that does not exist appended as written. Fails on a link loop.
std::expected<std::string, std::string> ResolveOnDisk(std::string_view path);

}  // namespace qvhub::files
