#pragma once

// The WebDAV account table: one account per user name with the stored password digest,
// the root string built from the user's WebDAV grant and the grant itself for the
// permission checks. The WebDAV server serves from it; the user pages keep it in step
// with the user list.
//
// Lock: `davAccountsMutex` (inside `DavAccountTable`), a leaf lock; the user operations
// call in while holding the settings store's lock (settings store -> davAccountsMutex).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_record.h"

namespace qvhub::web {

struct DavAccount {
    std::string username;
    std::string password;  // the stored digest
    std::string root;      // root string of the account's file system; empty: no directory
    core::List<core::DirentPermisson> dirs;
    // New each time the account is made or its root string changes: the protocol handler
    // (and its locks) made for one generation never serves another.
    std::uint64_t generation = 0;
};

// The root string of a WebDAV grant: one entry is that directory; several are a
// multi-root; the whole machine ("/") ends the joining and stands for everything.
std::string DavRoot(const core::List<core::DirentPermisson>& dirs);

class DavAccountTable {
  public:
    std::optional<DavAccount> Find(std::string_view username) const;
    std::size_t Size() const;

    // The account for a user record with the WebDAV switch on and not disabled; an
    // existing account of that name is left as it is.
    void AddCommonUserDav(const core::UserInfo& user);
    // Refreshes the account of that name (password, directories, root), or adds it as
    // AddCommonUserDav does when there is none.
    void UpdateCommonUserDav(const core::UserInfo& user);
    void DeleteCommonUserDav(std::string_view username);

  private:
    void AddLocked(const core::UserInfo& user);
    mutable std::mutex davAccountsMutex_;
    std::map<std::string, DavAccount, std::less<>> accounts_;
    std::uint64_t generations_ = 0;
};

// The service's table.
DavAccountTable& DavAccounts();

}  // namespace qvhub::web
