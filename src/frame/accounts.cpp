#include "frame/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/values.h"
#include "web/dav_accounts.h"

namespace qvhub::frame {

namespace qvlog = core::qvlog;
using core::TotalAllData;
using core::UserInfo;

namespace {

constexpr std::string_view kNologin = "nologin";
constexpr std::string_view kUserMissing = "没有找到用户";

OperResult Refuse(std::string message) {
    return {1, std::move(message)};
}

// A failed database write: logged with the user's name, answered with the error's text.
OperResult WriteFailed(std::string_view username, const Error& e) {
    qvlog::Error("{} error:{}", username, e);
    return Refuse(e.message);
}

UserInfo* FindUser(TotalAllData& live, std::string_view username) {
    auto it = std::find_if(live.UserInfo.begin(), live.UserInfo.end(),
                           [&](const UserInfo& u) { return u.Username == username; });
    return it == live.UserInfo.end() ? nullptr : &*it;
}

bool FileServicesOn(const UserInfo& u) {
    return u.WebdavSwitch || u.LocalFileSwitch;
}

// Characters of a UTF-8 text (bytes that do not continue a sequence).
std::size_t Characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

std::optional<OperResult> NameTooLong(std::string_view username) {
    if (Characters(username) <= kMaxUsernameChars) return std::nullopt;
    return Refuse(fmt::format("username longer than {} characters", kMaxUsernameChars));
}

// Whether a password field asks for a change of the stored one.
bool NewPassword(std::string_view given, const std::string& stored) {
    return !given.empty() && given != kUnchangedDigest && given != stored;
}

// Changes one user record under the write lock and saves it; change answers whether
// anything changed, or a refusal. The record is put back when the save fails; after the
// save `after` runs with the saved record.
template <class Change, class After>
OperResult ChangeUser(core::SettingsStore& store, std::string_view username, Change&& change,
                      After&& after) {
    return store.Transact([&](TotalAllData& live, core::SettingsDb& db) -> OperResult {
        UserInfo* u = FindUser(live, username);
        if (!u) return Refuse(std::string(kUserMissing));
        const UserInfo before = *u;
        Result<bool> changed = change(*u);
        if (!changed) {
            *u = before;
            return Refuse(changed.error().message);
        }
        if (!*changed) return {};
        if (auto s = db.UpdateDBByField(*u, "Username", username); !s) {
            *u = before;
            return WriteFailed(username, s.error());
        }
        after(*u);
        return {};
    });
}

}  // namespace

OperResult AddCommonUser(core::SettingsStore& store, const UserFields& f, std::int64_t now) {
    if (f.username == kNologin) return Refuse("nologin is reserved username");
    if (f.username.empty()) return Refuse("no username");
    if (auto refused = NameTooLong(f.username)) return *refused;
    if (f.password.empty()) return Refuse("no Password");
    UserInfo user;
    user.Username = f.username;
    user.Password = f.password;
    user.Nickname = f.nickname;
    user.Email = f.email;
    user.Telephone = f.telephone;
    user.Remark = f.remark;
    user.IsAdmin = f.isAdmin;
    user.SyncFileToken = core::GetRandomString(16);
    user.CreateTime = now;
    return store.Transact([&](TotalAllData& live, core::SettingsDb& db) -> OperResult {
        if (FindUser(live, f.username)) return Refuse("user already exists");
        if (auto s = db.AddDBByField(user, "Username", f.username); !s)
            return WriteFailed(f.username, s.error());
        live.UserInfo.push_back(std::move(user));
        return {};
    });
}

OperResult UpdateCommonUser(core::SettingsStore& store, const UserFields& f, bool keepAdminFlag) {
    if (f.username.empty()) return Refuse("no username");
    return ChangeUser(
        store, f.username,
        [&](UserInfo& u) -> Result<bool> {
            const UserInfo before = u;
            if (!keepAdminFlag) u.IsAdmin = f.isAdmin;
            if (NewPassword(f.password, u.Password)) u.Password = f.password;
            u.Nickname = f.nickname;
            u.Email = f.email;
            u.Telephone = f.telephone;
            u.Remark = f.remark;
            return !(u == before);
        },
        [](const UserInfo& u) {
            if (u.WebdavSwitch) web::DavAccounts().UpdateCommonUserDav(u);
        });
}

OperResult DeleteCommonUser(core::SettingsStore& store, std::string_view username) {
    return store.Transact([&](TotalAllData& live, core::SettingsDb& db) -> OperResult {
        UserInfo* u = FindUser(live, username);
        if (!u) return Refuse(std::string(kUserMissing));
        if (u->IsSuperAdmin) return Refuse("禁止删除超级管理员");
        if (FileServicesOn(*u))
            return Refuse(fmt::format("删除失败, 请先停用用户({})的文件服务", username));
        if (auto s = db.DeleteDBByField<UserInfo>("Username", username); !s)
            return WriteFailed(username, s.error());
        live.UserInfo.erase(live.UserInfo.begin() + (u - live.UserInfo.data()));
        return {};
    });
}

OperResult EnableCommonUser(core::SettingsStore& store, std::string_view username) {
    if (username.empty()) return Refuse("no username");
    return ChangeUser(
        store, username,
        [](UserInfo& u) -> Result<bool> {
            if (u.RoleStatus != "off") return false;
            u.RoleStatus = "on";
            return true;
        },
        [](const UserInfo& u) {
            if (u.WebdavSwitch) web::DavAccounts().UpdateCommonUserDav(u);
        });
}

OperResult DisableCommonUser(core::SettingsStore& store, std::string_view username) {
    if (username.empty()) return Refuse("no username");
    return ChangeUser(
        store, username,
        [&](UserInfo& u) -> Result<bool> {
            if (FileServicesOn(u))
                return Fail(fmt::format("停用失败, 请先停用用户({})的文件服务", username));
            if (u.RoleStatus == "off") return false;
            u.RoleStatus = "off";
            return true;
        },
        [](const UserInfo& u) { web::DavAccounts().DeleteCommonUserDav(u.Username); });
}

OperResult UpdateSuperAdminUser(core::SettingsStore& store, std::string_view username,
                                std::string_view password) {
    if (username == kNologin) return Refuse("nologin is reserved username");
    return store.Transact([&](TotalAllData& live, core::SettingsDb& db) -> OperResult {
        const std::string oldName = live.BasicData.Username;
        if (username == oldName) {
            UserInfo* u = FindUser(live, username);
            if (!u) return Refuse("没有找到超级管理员账户");
            if (!NewPassword(password, u->Password)) return {};
            const UserInfo before = *u;
            u->Password = std::string(password);
            if (auto s = db.UpdateDBByField(*u, "Username", username); !s) {
                *u = before;
                return WriteFailed(username, s.error());
            }
            if (u->WebdavSwitch && u->RoleStatus != "off") {
                web::DavAccounts().DeleteCommonUserDav(username);
                web::DavAccounts().AddCommonUserDav(*u);
            }
            return {};
        }

        if (auto refused = NameTooLong(username)) return *refused;
        if (FindUser(live, username)) return Refuse("user already exists");
        // Without the record the next start would re-create it with the default password.
        UserInfo* u = FindUser(live, oldName);
        if (!u) return Refuse("没有找到超级管理员账户");
        const UserInfo before = *u;
        // The row as stored (memory may differ, e.g. the sync token renewed at start), so
        // an undo leaves the database exactly as it was.
        UserInfo storedBefore = before;
        if (auto rows = db.LoadAll<UserInfo>()) {
            for (const auto& r : *rows)
                if (r.Username == oldName) {
                    storedBefore = r;
                    break;
                }
        }
        u->Username = std::string(username);
        if (NewPassword(password, u->Password)) u->Password = std::string(password);
        // Saved under its own id: the row of the old name becomes the row of the new one.
        if (auto s = db.UpdateDBByField(*u, "Username", oldName); !s) {
            *u = before;
            return WriteFailed(username, s.error());
        }
        const core::BasicData basicBefore = live.BasicData;
        live.BasicData.Username = std::string(username);
        if (auto s = db.UpdateDBByOne(live.BasicData); !s) {
            live.BasicData = basicBefore;
            const std::string newName = u->Username;
            *u = before;
            qvlog::Error("UpdateDBByOne err:{}", s.error());
            if (auto undo = db.UpdateDBByField(storedBefore, "Username", newName); !undo)
                qvlog::Error("{} rename not undone in the database: {}", oldName, undo.error());
            return Refuse(s.error().message);
        }
        if (u->WebdavSwitch && u->RoleStatus != "off") {
            web::DavAccounts().DeleteCommonUserDav(oldName);
            web::DavAccounts().AddCommonUserDav(*u);
        }
        return {};
    });
}

// --- Directory grants ------------------------------------------------------------------

namespace {

// The grant pages send "on"/"off", older forms "yes".
bool Marked(std::string_view text) {
    return text == "yes" || text == "on";
}

std::string CleanPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
            out += '/';
            ++i;
        } else {
            out += path[i];
        }
    }
    return out;
}

bool IsDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<Grant> MakeGrant(const std::vector<core::DirAttrItem>& rows) {
    Grant g;
    bool whole = false, others = false;
    std::map<std::string, std::string, std::less<>> byName;
    std::string joined;
    for (const auto& row : rows) {
        qvlog::Debug("DirContent: {}, ReadOnlyStr: {}, NoDeleteStr: {}", row.DirContent,
                     row.ReadOnlyStr, row.NoDeleteStr);
        std::string path;
        if (row.DirContent == "/") {
            whole = true;
            path = "/";
        } else {
            path = CleanPath(row.DirContent);
            others = true;
        }
        if (whole && others) return Fail("/ 包含所有目录，不需要再设置其他目录");
        if (path.find_first_of("|<>") != std::string::npos)
            return Fail(fmt::format("{} 含有不允许的字符(| < >)", path));
        if (path.empty() || path.front() != '/' || !IsDirectory(path))
            return Fail(fmt::format("{} 不是目录", path));
        const std::string trimmed = path == "/" ? std::string() : path;
        const std::string name = trimmed.substr(trimmed.rfind('/') + 1);
        auto& registered = byName[name];
        qvlog::Debug(
            "------------------------------------filePath:{}, targetName:{}, "
            "fileName[targetName]:{}",
            trimmed, name, registered);
        if (!registered.empty())
            return Fail(fmt::format("{} 与 {} 有相同的名字{}", trimmed, registered, name));
        registered = trimmed;
        g.entries.push_back({path, "/" + name, Marked(row.ReadOnlyStr), Marked(row.NoDeleteStr),
                             core::GetDirSize(path)});
        if (path != "/") {
            if (!joined.empty()) joined += '|';
            joined += path;
        }
    }
    g.entries.MarkFilled();
    g.root = whole ? "/" : joined;
    return g;
}

namespace {

enum class Kind { Webdav, Local };

OperResult SetGrant(core::SettingsStore& store, std::string_view username,
                    const std::vector<core::DirAttrItem>& rows, Kind kind) {
    if (username.empty()) return Refuse("no username");
    auto grant = MakeGrant(rows);
    if (!grant) return Refuse(grant.error().message);
    return store.Transact([&](TotalAllData& live, core::SettingsDb& db) -> OperResult {
        UserInfo* u = FindUser(live, username);
        if (!u)
            return Refuse(fmt::format(
                "{}{}",
                kind == Kind::Webdav ? "not find webdav user " : "not find local file user ",
                username));
        const UserInfo before = *u;
        if (kind == Kind::Webdav) {
            u->Webdav = grant->entries;
            u->WebdavSwitch = true;
            u->WebdavPath = grant->root;
        } else {
            u->LocalDir = grant->entries;
            u->LocalFileSwitch = true;
            u->LocalFilePath = grant->root;
        }
        if (auto s = db.UpdateDBByField(*u, "Username", username); !s) {
            *u = before;
            return WriteFailed(username, s.error());
        }
        if (kind == Kind::Webdav) web::DavAccounts().UpdateCommonUserDav(*u);
        return {};
    });
}

}  // namespace

OperResult UpdateWebdavUser(core::SettingsStore& store, std::string_view username,
                            const std::vector<core::DirAttrItem>& rows) {
    return SetGrant(store, username, rows, Kind::Webdav);
}

OperResult UpdateLocalUser(core::SettingsStore& store, std::string_view username,
                           const std::vector<core::DirAttrItem>& rows) {
    return SetGrant(store, username, rows, Kind::Local);
}

OperResult StopWebdavUser(core::SettingsStore& store, std::string_view username) {
    return ChangeUser(
        store, username,
        [](UserInfo& u) -> Result<bool> {
            u.WebdavSwitch = false;
            return true;
        },
        [](const UserInfo& u) { web::DavAccounts().DeleteCommonUserDav(u.Username); });
}

OperResult StopLocalUser(core::SettingsStore& store, std::string_view username) {
    return ChangeUser(
        store, username,
        [](UserInfo& u) -> Result<bool> {
            u.LocalFileSwitch = false;
            return true;
        },
        [](const UserInfo&) {});
}

}  // namespace qvhub::frame
