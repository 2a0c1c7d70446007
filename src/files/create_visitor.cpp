#include "files/create_visitor.h"

#include "web/request_rules.h"

namespace qvhub::files {

std::optional<CreateVisitor> AdmitCreateVisitor(web::Context& c, std::string_view) {
    if (c.request.Query("id").empty()) {
        web::ReplyJson(c, web::kCodeFail, "创建失败，没有登陆");
        return std::nullopt;
    }
    web::ReplyJson(c, web::kCodeFail, "id error");
    return std::nullopt;
}

}  // namespace qvhub::files
