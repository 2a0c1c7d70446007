#pragma once

// The account operations behind the user pages: add, update, delete, enable and disable
// a user, rename the super administrator or set its password, and set or withdraw a
// user's directory grants. Each one runs as one unit under the settings store's write
// lock (look-up, change, database write, restore on failure) and answers a code and a
// message; none of them knows about sessions or rights.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_record.h"
#include "core/settings_store.h"

namespace qvhub::frame {

struct OperResult {
    int code = 0;  // 0 success, 1 refused or failed
    std::string message = "success";
    bool ok() const { return code == 0; }
    bool operator==(const OperResult&) const = default;
};

// The longest user name an add or a rename takes, in characters: the name travels in
// URLs (the delete request's query), and a much longer one could never be deleted.
inline constexpr std::size_t kMaxUsernameChars = 64;

// A password text that means: keep the stored password.
inline constexpr std::string_view kUnchangedDigest = "f31c9d0e57b2a4866d0e19fb3c7a52d1";

struct UserFields {
    std::string username, password;
    bool isAdmin = false;
    std::string nickname, email, telephone, remark;
};

OperResult AddCommonUser(core::SettingsStore& store, const UserFields& f, std::int64_t now);
OperResult UpdateCommonUser(core::SettingsStore& store, const UserFields& f, bool keepAdminFlag);
OperResult DeleteCommonUser(core::SettingsStore& store, std::string_view username);
OperResult EnableCommonUser(core::SettingsStore& store, std::string_view username);
OperResult DisableCommonUser(core::SettingsStore& store, std::string_view username);

// Renames the super administrator and/or sets its password. A rename writes the user
// record and the general settings; when the second write fails the first is undone, so
// the record that BasicData names always exists.
OperResult UpdateSuperAdminUser(core::SettingsStore& store, std::string_view username,
                                std::string_view password);

// The rows of a grant form turned into stored entries and the root text.
struct Grant {
    core::List<core::DirentPermisson> entries;
    std::string root;  // "/" for the whole machine, else the directories joined with "|"
};
// Refuses the whole machine with other directories, two directories of the same name,
// anything that is not an existing directory given by its absolute path, and paths with
// a character that root strings use themselves ("|", "<", ">").
Result<Grant> MakeGrant(const std::vector<core::DirAttrItem>& rows);

OperResult UpdateWebdavUser(core::SettingsStore& store, std::string_view username,
                            const std::vector<core::DirAttrItem>& rows);
OperResult UpdateLocalUser(core::SettingsStore& store, std::string_view username,
                           const std::vector<core::DirAttrItem>& rows);
OperResult StopWebdavUser(core::SettingsStore& store, std::string_view username);
OperResult StopLocalUser(core::SettingsStore& store, std::string_view username);

}  // namespace qvhub::frame
