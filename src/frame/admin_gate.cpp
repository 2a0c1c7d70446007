#include "frame/admin_gate.h"

namespace qvhub::frame {

std::optional<web::SessionAnswer> RequireAdmin(web::Context& c, const GateTexts& texts) {
    auto session = web::GetSession(c);
    if (!session.signedIn) {
        web::ReplyJson(c, texts.noLoginCode, texts.noLogin);
        return std::nullopt;
    }
    if (!web::IsAdministrator(session.username)) {
        web::ReplyJson(c, texts.notAdminCode, web::kMsgNotAdmin);
        return std::nullopt;
    }
    return session;
}

}  // namespace qvhub::frame
