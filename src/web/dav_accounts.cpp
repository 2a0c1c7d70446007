#include "web/dav_accounts.h"

#include "core/log.h"

namespace qvhub::web {

namespace qvlog = core::qvlog;

std::string DavRoot(const core::List<core::DirentPermisson>& dirs) {
    if (dirs.size() == 1) return dirs.front().Dir;
    std::string root;
    for (const auto& d : dirs) {
        if (d.Dir == "/") return "/";
        root += root.empty() ? "/" : "|";
        root += d.Dir;
    }
    return root;
}

std::optional<DavAccount> DavAccountTable::Find(std::string_view username) const {
    std::lock_guard lock(davAccountsMutex_);
    auto it = accounts_.find(username);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

std::size_t DavAccountTable::Size() const {
    std::lock_guard lock(davAccountsMutex_);
    return accounts_.size();
}

void DavAccountTable::AddLocked(const core::UserInfo& user) {
    if (!user.WebdavSwitch) {
        qvlog::Debug("user:{} webdav switch is off", user.Username);
        return;
    }
    if (user.RoleStatus == "off") {
        qvlog::Debug("user:{} status is off", user.Username);
        return;
    }
    if (accounts_.contains(user.Username)) {
        qvlog::Error("add {} davuser failed, username exist", user.Username);
        return;
    }
    accounts_.emplace(user.Username, DavAccount{user.Username, user.Password, DavRoot(user.Webdav),
                                                user.Webdav, ++generations_});
}

void DavAccountTable::AddCommonUserDav(const core::UserInfo& user) {
    std::lock_guard lock(davAccountsMutex_);
    AddLocked(user);
}

void DavAccountTable::UpdateCommonUserDav(const core::UserInfo& user) {
    std::lock_guard lock(davAccountsMutex_);
    auto it = accounts_.find(user.Username);
    if (it == accounts_.end()) {
        qvlog::Info("username unexist, add {} davuser", user.Username);
        AddLocked(user);
        return;
    }
    it->second.password = user.Password;
    it->second.dirs = user.Webdav;
    if (auto root = DavRoot(user.Webdav); root != it->second.root) {
        it->second.root = std::move(root);
        it->second.generation = ++generations_;  // the old root's locks go with it
    }
    qvlog::Info("update {} davuser success", user.Username);
}

void DavAccountTable::DeleteCommonUserDav(std::string_view username) {
    std::lock_guard lock(davAccountsMutex_);
    auto it = accounts_.find(username);
    if (it == accounts_.end()) {
        qvlog::Error("delete {} davuser failed, username unexist", username);
        return;
    }
    accounts_.erase(it);
    qvlog::Info("delete {} davuser success", username);
}

DavAccountTable& DavAccounts() {
    static DavAccountTable table;
    return table;
}

}  // namespace qvhub::web
