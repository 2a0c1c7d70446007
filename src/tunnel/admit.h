#pragma once

#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::tunnel {

// Signed in and an administrator; otherwise answered (`post` picks the no-login text).
inline bool Admit(web::Context& c, web::SessionAnswer& s, bool post) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, post ? web::kMsgNoLoginCn : web::kMsgNoLogin);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
        return false;
    }
    return true;
}

}  // namespace qvhub::tunnel
