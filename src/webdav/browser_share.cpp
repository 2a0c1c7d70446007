#include "webdav/browser_share.h"

#include "core/user_log.h"
#include "web/request_rules.h"

namespace qvhub::webdav {

std::optional<files::ShareVisitor> ShareActor(web::Context& c, std::string_view shareId,
                                              std::string_view path, std::string_view sessionUser) {
    // The visitor's path is cleaned before the within-share test, which compares whole
    // segments, so "/shared/../secret" is refused.
    auto visitor = files::CheckShareVisitor(c, shareId, path, false);
    if (visitor) return std::move(*visitor);
    const auto& d = visitor.error();
    if (d.kind == files::VisitorRefusal::NotFound)
        core::userlog::SendUserLog(2, sessionUser, "get webdav file error, not found share ID:{}",
                                   d.message);
    const std::string message =
        d.kind == files::VisitorRefusal::PasswordNeeded ? "please input right password" : d.message;
    web::ReplyJson(c, web::kCodeFail, message);
    return std::nullopt;
}

}  // namespace qvhub::webdav
