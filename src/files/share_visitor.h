#pragma once

// Visitors of share links: the share-ID check, the password sign-in of a link (the
// visitor's proof kept in the cookie session), the share login and tip pages, and the
// check every handler serving a visitor applies before it touches a file. A visitor acts
// with the link owner's path permissions, confined to the shared root.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "files/password_throttle.h"
#include "files/path_gate.h"
#include "files/share_links.h"
#include "platform/clock.h"
#include "web/context.h"

namespace qvhub::files {

inline constexpr std::string_view kShareUser = "shareUser";
inline constexpr std::string_view kMsgIdError = "id error";
inline constexpr std::string_view kMsgIdUnexist = "id unexist";
inline constexpr std::string_view kMsgShareStopped = "分享链接已关闭，请联系管理员";
inline constexpr std::string_view kMsgShareExpired = "分享链接已经到期，请联系管理员";
inline constexpr std::string_view kMsgShareReadOnly = "权限不足，权限为只读";
inline constexpr std::string_view kMsgShareOutside = "访问路径权限不足";
inline constexpr std::string_view kMsgAuthOk = "认证成功";
inline constexpr std::string_view kMsgAuthFailed = "认证失败";

// CheckShareID's answer. When found is false only pathOrMessage is set.
struct ShareIdCheck {
    bool found = false;
    std::string pathOrMessage;  // the shared root, or "id error" / "id unexist"
    std::string password;
    std::int64_t expiry = 0;  // Unix seconds; 0: never
    std::int64_t edit = 0;
    std::string owner;
    int types = 0;  // 0 local; anything else WebDAV space
    bool stopped = false;
};

enum class VisitorRefusal { NotFound, Stopped, Expired, PasswordNeeded, ReadOnly, Outside };

struct VisitorDenied {
    VisitorRefusal kind = VisitorRefusal::NotFound;
    std::string message;  // the errMsg JSON handlers answer
    std::string shareId;  // for the login page
};

struct ShareVisitor {
    std::string owner;
    std::string root;  // the shared root as stored
    std::string path;  // the effective path, normalised
    bool edit = false;
    int types = 0;
};

using VisitorResult = std::expected<ShareVisitor, VisitorDenied>;

// The visitor's proof for a link in the cookie session: an HMAC of the share ID and the
// password under the installation's session secret, never the password itself.
std::string ShareProof(std::string_view id, std::string_view password);

class ShareAccess {
  public:
    ShareAccess(ShareLinkStore& links, platform::Clock& clock, PasswordThrottle& throttle)
        : links_(links), clock_(clock), throttle_(throttle) {}

    ShareIdCheck CheckShareID(std::string_view id) const;
    // Later than the expiry instant; at that very second the link is still open.
    bool Expired(const ShareIdCheck& link) const;
    VisitorResult CheckShareVisitor(web::Context& c, std::string_view id,
                                    std::string_view askedPath, bool writes) const;
    // POST "/auth-shareLink".
    void AuthShareLink(web::Context& c);

  private:
    ShareLinkStore& links_;
    platform::Clock& clock_;
    PasswordThrottle& throttle_;
};

// The process-wide access over ShareLinks() and the system clock.
ShareAccess& Shares();

// The operations by their own names, on Shares().
ShareIdCheck CheckShareID(std::string_view id);
VisitorResult CheckShareVisitor(web::Context& c, std::string_view id, std::string_view askedPath,
                                bool writes);
void AuthShareLink(web::Context& c);
// Remembers the visitor's proof for the link and puts the cookie on the reply.
void SetShareIDSession(web::Context& c, std::string_view id, std::string_view password);
// The proof remembered for the link; empty when none, or when no visitor has signed in
// to the link since the service started.
std::string GetShareIdSession(web::Context& c, std::string_view id);
void LoginShareLink(web::Context& c, std::string_view id);
void TipsShareLink(web::Context& c, std::string_view message);

// A refusal as the JSON handlers answer it; "password needed" is the share login page.
void ReplyVisitorRefusal(web::Context& c, const VisitorDenied& denied);

// The visitor's effective path of a local link through the owner's path gate, and then
// held to the shared root both as written (after the gate's one decoding) and where it
// really lies on disk, so neither an encoded ".." nor a link inside the share leads out.
// Refusals outside the root answer errCode 1 with "访问路径权限不足".
GateResult VisitorPath(const ShareVisitor& visitor, std::string_view operation);

}  // namespace qvhub::files
