#include "relay/relay_admit.h"

#include "core/log.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::relay {

std::optional<std::string> AdmitApi(web::Context& c, int notAdminCode) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return std::nullopt;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, notAdminCode, web::kMsgNotAdmin);
        return std::nullopt;
    }
    return s.username;
}

std::optional<std::string> AdmitPage(web::Context& c, bool warn) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (warn) core::qvlog::Warning("not Login");
        web::RenderLoginPage(c);
        return std::nullopt;
    }
    if (!web::IsAdministrator(s.username)) {
        if (warn) core::qvlog::Warning("not Admin");
        if (auto userList = web::GlobalHandlers().Find("UserList")) {
            (*userList)(c);
        } else {
            web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
        }
        return std::nullopt;
    }
    return s.username;
}

}  // namespace qvhub::relay
