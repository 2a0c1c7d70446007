#include "files/create_visitor.h"

#include "core/user_log.h"
#include "files/share_visitor.h"
#include "web/request_rules.h"

namespace qvhub::files {

std::optional<CreateVisitor> AdmitCreateVisitor(web::Context& c, std::string_view what) {
    const auto id = c.request.Query("id");
    if (id.empty()) {
        web::ReplyJson(c, web::kCodeFail, "创建失败，没有登陆");
        return std::nullopt;
    }
    auto visitor = CheckShareVisitor(c, id, c.PostForm("path"), true);
    if (!visitor) {
        // A visitor has no user name of their own.
        switch (visitor.error().kind) {
            case VisitorRefusal::NotFound:
                core::userlog::SendUserLog(2, "", "{} error, not found share ID:{}", what, id);
                break;
            case VisitorRefusal::Stopped:
                core::userlog::SendUserLog(2, "", "{} error, share ID:{} stop", what, id);
                break;
            case VisitorRefusal::Expired:
                core::userlog::SendUserLog(2, "", "{} error, share ID:{} expire", what, id);
                break;
            case VisitorRefusal::PasswordNeeded:
                core::userlog::SendUserLog(2, "", "{} password error, share ID:{}", what, id);
                break;
            case VisitorRefusal::ReadOnly:
            case VisitorRefusal::Outside:
                break;
        }
        ReplyVisitorRefusal(c, visitor.error());
        return std::nullopt;
    }
    CreateVisitor out;
    out.owner = visitor->owner;
    out.gate = [v = std::move(*visitor)](std::string_view operation) {
        return VisitorPath(v, operation);
    };
    return out;
}

}  // namespace qvhub::files
