#include "files/path_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/file_utils.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "web/request_rules.h"

namespace qvhub::files {

class PathGate {
  public:
    static GatedPath Make(std::string path, bool readOnly, bool noDelete) {
        GatedPath g;
        g.path_ = std::move(path);
        g.readOnly_ = readOnly;
        g.noDelete_ = noDelete;
        return g;
    }
};

namespace {

constexpr int kMaxLinks = 40;

constexpr std::array<std::string_view, 7> kWriteOps = {
    kOpCopy, kOpMove, kOpRename, kOpUpload, kOpCreateFile, kOpCreateFolder, kOpExec};

std::vector<std::string_view> SplitSlash(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::unexpected<GateRefusal> Refuse(int code, std::string_view path) {
    switch (code) {
        case web::kCodeReadOnly:
            return std::unexpected(GateRefusal{code, std::string(web::kMsgReadOnly)});
        case web::kCodeNoDeleteRight:
            return std::unexpected(GateRefusal{code, std::string(web::kMsgNoDeleteRight)});
        default:
            return std::unexpected(GateRefusal{
                web::kCodeNoPathRight, std::string(web::kMsgNoPathRight) + std::string(path)});
    }
}

// The grants with their directories as they really lie on disk, so that a granted
// folder reached through a link still contains what lies below it.
std::vector<core::DirentPermisson> ResolvedGrants(std::span<const core::DirentPermisson> dirs) {
    std::vector<core::DirentPermisson> out(dirs.begin(), dirs.end());
    for (auto& d : out) {
        if (d.Dir == "/" || !d.Dir.starts_with('/')) continue;
        if (auto real = ResolveOnDisk(NormalisePath(d.Dir))) d.Dir = std::move(*real);
    }
    return out;
}

}  // namespace

std::string NormalisePath(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    const bool rooted = text.starts_with('/');
    std::vector<std::string_view> kept;
    for (auto part : SplitSlash(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!rooted)
                kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

PathRights CheckUserPath(std::span<const core::DirentPermisson> dirs, std::string_view path) {
    const std::string probe = path == "/" ? "/" : std::string(path) + "/";
    PathRights r;
    for (const auto& d : dirs) {
        if (d.Dir == "/") return {d.ReadOnly, d.NoDelete, true};
        if (!probe.starts_with(d.Dir) || probe.size() <= d.Dir.size() || probe[d.Dir.size()] != '/')
            continue;
        if (!r.found) {
            r = {d.ReadOnly, d.NoDelete, true};
        } else {
            r.readOnly = r.readOnly && d.ReadOnly;
            r.noDelete = r.noDelete && d.NoDelete;
        }
    }
    return r;
}

std::expected<std::string, std::string> ResolveOnDisk(std::string_view path) {
    std::vector<std::string> pending;
    for (auto part : SplitSlash(path))
        pending.emplace_back(part);
    std::reverse(pending.begin(), pending.end());
    std::string out;  // "" is "/"
    bool onDisk = true;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const auto slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string next = out + "/" + part;
        struct stat st {};
        if (onDisk && ::lstat(next.c_str(), &st) != 0) onDisk = false;  // the rest as written
        if (onDisk && S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return std::unexpected("too many links");
            std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
            const auto n = ::readlink(next.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
                return std::unexpected("cannot read link " + next);
            target.resize(static_cast<std::size_t>(n));
            if (target.starts_with('/')) out.clear();
            auto parts = SplitSlash(target);
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                pending.emplace_back(*it);
            continue;
        }
        out = std::move(next);
    }
    return out.empty() ? std::string("/") : out;
}

GateResult CheckPath(const Grants& grants, std::string_view path, std::string_view operation) {
    // The path was decoded once where it arrived (the request's query or form): a "%"
    // left in it is part of a name.
    if (path.find('\0') != std::string_view::npos) return Refuse(web::kCodeNoPathRight, path);
    if (path.empty()) {
        if (operation == kOpGet) return PathGate::Make({}, false, false);
        return Refuse(web::kCodeNoPathRight, path);
    }
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (!slashed.starts_with('/')) return Refuse(web::kCodeNoPathRight, path);
    const std::string named = NormalisePath(slashed);

    // Where the path really lies: as an entry (its folders' links followed, so a link
    // itself can be deleted or renamed) and as what opening it reaches.
    const auto slash = named.rfind('/');
    const std::string parent = slash == 0 ? "/" : named.substr(0, slash);
    const std::string name = named.substr(slash + 1);
    auto realParent = ResolveOnDisk(parent);
    if (!realParent) return Refuse(web::kCodeNoPathRight, path);
    std::string entry = name.empty()         ? *realParent
                        : *realParent == "/" ? "/" + name
                                             : *realParent + "/" + name;
    auto target = ResolveOnDisk(entry);
    if (!target) return Refuse(web::kCodeNoPathRight, path);

    bool readOnly = false, noDelete = false;
    if (!grants.everything) {
        const auto asNamed = CheckUserPath(grants.dirs, named);
        if (!asNamed.found) return Refuse(web::kCodeNoPathRight, path);
        const auto real = ResolvedGrants(grants.dirs);
        const auto atEntry = CheckUserPath(real, entry);
        const auto atTarget = CheckUserPath(real, *target);
        if (!atEntry.found || !atTarget.found) return Refuse(web::kCodeNoPathRight, path);
        readOnly = asNamed.readOnly || atEntry.readOnly || atTarget.readOnly;
        noDelete = asNamed.noDelete || atEntry.noDelete || atTarget.noDelete;
        const bool writes =
            std::find(kWriteOps.begin(), kWriteOps.end(), operation) != kWriteOps.end();
        if ((writes || operation == kOpDelete) && readOnly) return Refuse(web::kCodeReadOnly, path);
        if (operation == kOpDelete && noDelete) return Refuse(web::kCodeNoDeleteRight, path);
    }
    return PathGate::Make(named, readOnly, noDelete);
}

GateResult FilePermissionProcess(std::string_view user, std::string_view path,
                                 std::string_view operation) {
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
    return LogRefusal(user, path, operation, CheckPath(Grants{dirs, everything}, path, operation));
}

GateResult AccountPermissionProcess(std::string_view user,
                                    std::span<const core::DirentPermisson> dirs,
                                    std::string_view path, std::string_view operation) {
    return LogRefusal(user, path, operation, CheckPath(Grants{dirs, false}, path, operation));
}

GateResult LogRefusal(std::string_view user, std::string_view path, std::string_view operation,
                      GateResult result) {
    if (!result) {
        switch (result.error().code) {
            case web::kCodeNoPathRight:
                core::userlog::SendUserLog(2, user, "{} {} failed, path permissions denied!",
                                           operation, path);
                break;
            case web::kCodeReadOnly:
                core::userlog::SendUserLog(2, user, "{} {} failed, operator is readonly!",
                                           operation, path);
                break;
            case web::kCodeNoDeleteRight:
                core::userlog::SendUserLog(2, user, "{} {} failed, permission denied!", operation,
                                           path);
                break;
            default:
                core::userlog::SendUserLog(2, user, "{} {} failed, other error!", operation, path);
                break;
        }
    }
    return result;
}

SwitchState GetFileSwitchStatus(const core::TotalAllData& live, std::string_view user) {
    if (!live.BasicData.FileSwitch) return {false, std::string(web::kMsgFileServiceOff)};
    if (user == web::kNologinUser) return {};
    for (const auto& u : live.UserInfo)
        if (u.Username == user) {
            if (!u.LocalFileSwitch) return {false, std::string(web::kMsgUserFileServiceOff)};
            return {};
        }
    return {};
}

SwitchState GetFileSwitchStatus(std::string_view user) {
    return core::Settings().Read(
        [&](const core::TotalAllData& live) { return GetFileSwitchStatus(live, user); });
}

}  // namespace qvhub::files
