#include "files/share_visitor.h"

#include <openssl/crypto.h>

#include <chrono>

#include "core/crypto.h"
#include "core/log.h"
#include "core/service_config.h"
#include "core/user_log.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

std::int64_t UnixNow(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch())
        .count();
}

bool SameSecret(std::string_view a, std::string_view b) {
    // Digests of both, so neither the content nor the length shows in the time taken.
    const auto key = core::GetServiceConfig()->sessionSecret;
    const auto da = core::HmacSha256(key, a);
    const auto db = core::HmacSha256(key, b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// path equals root or lies below it ("/" is the prefix of everything absolute).
bool Within(std::string_view root, std::string_view path) {
    if (path == root) return true;
    if (root.ends_with('/')) return path.starts_with(root);
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::unexpected<VisitorDenied> Deny(VisitorRefusal kind, std::string message,
                                    std::string_view id) {
    return std::unexpected(VisitorDenied{kind, std::move(message), std::string(id)});
}

std::unexpected<GateRefusal> Outside() {
    return std::unexpected(GateRefusal{web::kCodeFail, std::string(kMsgShareOutside)});
}

}  // namespace

std::string ShareProof(std::string_view id, std::string_view password) {
    std::string data = "share-visitor";
    data += '\0';
    data += id;
    data += '\0';
    data += password;
    return core::HexEncode(core::HmacSha256(core::GetServiceConfig()->sessionSecret, data));
}

ShareIdCheck ShareAccess::CheckShareID(std::string_view id) const {
    ShareIdCheck out;
    if (id.size() != kShareIdLength) {
        out.pathOrMessage = kMsgIdError;
        return out;
    }
    auto found = links_.GetLinkByNO(id);
    if (found.found != 1) {
        core::qvlog::Error("id({}) unexist", id);
        out.pathOrMessage = kMsgIdUnexist;
        return out;
    }
    const auto& r = found.link;
    return {true,   r.Path,  r.Password, ExpiryInstant(r.UpdateTime, r.ExpireTime),
            r.Edit, r.Name,  r.Types,    r.StopStatus};
}

bool ShareAccess::Expired(const ShareIdCheck& link) const {
    return link.expiry != 0 && UnixNow(clock_) > link.expiry;
}

VisitorResult ShareAccess::CheckShareVisitor(web::Context& c, std::string_view id,
                                             std::string_view askedPath, bool writes) const {
    const auto link = CheckShareID(id);
    if (!link.found) return Deny(VisitorRefusal::NotFound, link.pathOrMessage, id);
    if (link.stopped) return Deny(VisitorRefusal::Stopped, std::string(kMsgShareStopped), id);
    if (Expired(link)) return Deny(VisitorRefusal::Expired, std::string(kMsgShareExpired), id);
    if (!link.password.empty()) {
        const auto proof = GetShareIdSession(c, id);
        if (proof.empty() || !SameSecret(proof, ShareProof(id, link.password)))
            return Deny(VisitorRefusal::PasswordNeeded, {}, id);
    }
    if (writes && link.edit == 0)
        return Deny(VisitorRefusal::ReadOnly, std::string(kMsgShareReadOnly), id);
    const std::string root = NormalisePath(link.pathOrMessage);
    std::string path = root;
    if (!askedPath.empty()) {
        path = NormalisePath(askedPath);
        if (!Within(root, path))
            return Deny(VisitorRefusal::Outside, std::string(kMsgShareOutside), id);
    }
    return ShareVisitor{link.owner, link.pathOrMessage, std::move(path), link.edit != 0,
                        link.types};
}

void ShareAccess::AuthShareLink(web::Context& c) {
    using core::userlog::SendUserLog;
    const auto id = c.PostForm("shareID");
    const auto password = c.PostForm("password");
    if (id.empty()) {
        SendUserLog(2, kShareUser, "auth shareLink failed, id is null");
        return web::ReplyFail(c, "shareID is null");
    }
    if (password.empty()) {
        SendUserLog(2, kShareUser, "auth shareLin({})) failed, password is null", id);
        return web::ReplyFail(c, "password is null");
    }
    const auto link = CheckShareID(id);
    if (!link.found) {
        SendUserLog(2, kShareUser, "auth shareLink({}) failed({})", id, link.pathOrMessage);
        return web::ReplyFail(c, link.pathOrMessage);
    }
    if (link.stopped) {
        SendUserLog(2, kShareUser, "auth shareLink({}) failed, link stop", id);
        return web::ReplyFail(c, kMsgShareStopped);
    }
    if (Expired(link)) {
        SendUserLog(2, kShareUser, "auth shareLink({}) failed, link expired", id);
        return web::ReplyFail(c, kMsgShareExpired);
    }
    const auto& client = c.request.remoteAddr;
    if (const auto wait = throttle_.WaitSeconds(id, client); wait > 0) {
        SendUserLog(2, kShareUser, "auth shareLink({}) refused, too many wrong passwords", id);
        return web::ReplyFail(c, fmt::format("密码错误次数过多，请{}秒后再试", wait));
    }
    // A link without a password admits nobody here: its visitors never need to sign in.
    if (!link.password.empty() && SameSecret(password, link.password)) {
        throttle_.Succeeded(id, client);
        SetShareIDSession(c, id, password);
        SendUserLog(1, kShareUser, "auth shareLink({}) success", id);
        return web::ReplyJson(c, web::kCodeSuccess, kMsgAuthOk);
    }
    throttle_.Failed(id, client);
    core::qvlog::Warning("auth shareLink({}) password error from {}", id, client);
    SendUserLog(2, kShareUser, "auth shareLink({}) failed, password error", id);
    web::ReplyFail(c, kMsgAuthFailed);
}

ShareAccess& Shares() {
    static PasswordThrottle throttle(platform::SystemClock());
    static ShareAccess access(ShareLinks(), platform::SystemClock(), throttle);
    return access;
}

ShareIdCheck CheckShareID(std::string_view id) {
    return Shares().CheckShareID(id);
}

VisitorResult CheckShareVisitor(web::Context& c, std::string_view id, std::string_view askedPath,
                                bool writes) {
    return Shares().CheckShareVisitor(c, id, askedPath, writes);
}

void AuthShareLink(web::Context& c) {
    Shares().AuthShareLink(c);
}

void SetShareIDSession(web::Context& c, std::string_view id, std::string_view password) {
    web::ShareIDList().Set(std::string(id), std::string(id));
    c.CookieSession().Set(id, ShareProof(id, password));
    c.CookieSession().Save();
    core::qvlog::Info("share link({}) signed in", id);
}

std::string GetShareIdSession(web::Context& c, std::string_view id) {
    if (web::ShareIDList().Get(std::string(id)) != std::string(id)) return {};
    core::qvlog::Debug("share link({}) session read", id);
    return c.CookieSession().Get(id).value_or("");
}

void LoginShareLink(web::Context& c, std::string_view id) {
    c.Html(200, "loginShareLink.html",
           {{"title", "分享链接认证页"},
            {"isLogin", false},
            {"loginFlag", true},
            {"TipsFlag", false},
            {"shareID", std::string(id)}});
}

void TipsShareLink(web::Context& c, std::string_view message) {
    c.Html(200, "loginShareLink.html",
           {{"title", "分享链接认证页"},
            {"isLogin", false},
            {"loginFlag", true},
            {"TipsFlag", true},
            {"tipsMsg", std::string(message)}});
}

void ReplyVisitorRefusal(web::Context& c, const VisitorDenied& denied) {
    if (denied.kind == VisitorRefusal::PasswordNeeded) return LoginShareLink(c, denied.shareId);
    web::ReplyFail(c, denied.message);
}

GateResult VisitorPath(const ShareVisitor& visitor, std::string_view operation) {
    if (visitor.types != 0) return Outside();  // WebDAV space has no local path
    auto gated = FilePermissionProcess(visitor.owner, visitor.path, operation);
    if (!gated) return gated;
    const std::string root = NormalisePath(visitor.root);
    const std::string& named = gated->Path();
    if (!root.starts_with('/') || !Within(root, named)) return Outside();

    // Where it really lies: the target with every link followed, and, below the root, the
    // entry itself (its folders' links followed), so a link can still be renamed or deleted.
    auto realRoot = ResolveOnDisk(root);
    auto target = ResolveOnDisk(named);
    if (!realRoot || !target || !Within(*realRoot, *target)) return Outside();
    if (named != root) {
        const auto slash = named.rfind('/');
        auto parent = ResolveOnDisk(slash == 0 ? "/" : named.substr(0, slash));
        if (!parent) return Outside();
        const std::string entry =
            (*parent == "/" ? "" : *parent) + "/" + named.substr(slash + 1);
        if (!Within(*realRoot, entry)) return Outside();
    }
    return gated;
}

namespace {
const web::HandlerRegistrar kAuthShareLink{"AuthShareLink", AuthShareLink};
}  // namespace

}  // namespace qvhub::files
