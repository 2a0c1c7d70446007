#pragma once

// The request gate in front of every account's protocol handler: Basic sign-in against
// the WebDAV account table, the account's directory rights, the recycle copy before a
// DELETE and the welcome page of "/". Both listeners and the web route "/qvdav" enter here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "files/webdav_seam.h"
#include "web/context.h"

namespace qvhub::webdav {

enum class Refusal { None, Permission, ReadOnly, NoDelete, NoMatch };

// The answer text of a refusal ("WebDAV is read only!" ...).
std::string_view RefusalText(Refusal r);

// The rights of an account's grant for one method on a clean path (no trailing "/").
Refusal CheckRights(const core::List<core::DirentPermisson>& dirs, std::string_view method,
                    std::string_view path);

// "/a//b/../c/" -> "/a/c/": never above "/", a trailing "/" kept.
std::string CleanRequestPath(std::string_view path);

// The secret the service's own WebDAV browser signs in with for user u: HMAC-SHA256 of u
// under a key made at each start, in hex. Never stored or logged.
std::string WebdavInternalSecret(std::string_view username);

// Equal texts, in a time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
using SecretEqual = bool (*)(std::string_view, std::string_view);

// Whether the password given passes for the stored digest: its MD5, the digest itself
// or the internal secret of the user.
bool DavPasswordMatches(std::string_view username, std::string_view given,
                        std::string_view storedDigest, SecretEqual equal = ConstantTimeEqual);

// Slows down guessing: after a few wrong passwords a key (the gate uses an account name
// with a client address) is refused for a time that doubles with each further failure;
// attempts while refused do not count. At most 65,536 keys are kept.
class GuessBrake {
  public:
    using Clock = std::chrono::steady_clock;
    bool Blocked(const std::string& key, Clock::time_point now) const;
    void Failed(const std::string& key, Clock::time_point now);
    void Passed(const std::string& key);

  private:
    struct Entry {
        unsigned failures = 0;
        Clock::time_point until{};
    };
    mutable std::mutex guessBrakeMutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    // entries_.size(), read without the lock: no failures, nothing to look up.
    std::atomic<std::size_t> count_{0};
};

// The gate; webRoute is set for requests through "/qvdav" (path already stripped).
void ProcessDavHandler(web::Context& c, bool webRoute);

// The gate's sign-in as an admission: run on a network thread before the body is read
// (see web::Admission); the gate checks again.
web::Handler DavAdmission(web::Context& c);

// Builds the account table from the stored users plus the internal account "nologin".
void InitUserDav();

// A path of a user's WebDAV space as the file pages see it: the account's read rights
// apply; an entry that is gone has size -1.
Result<files::DavObject> StatInDavSpace(std::string_view username, std::string_view path);

// The welcome page's link: this installation's own web interface.
void SetWelcomeLink(std::string url);

}  // namespace qvhub::webdav
