#include "frame/error_page.h"

#include "web/request_rules.h"

namespace qvhub::frame {

void ErrorGet(web::Context& c, std::string_view message) {
    auto keys = web::CommonPageKeys(c, web::GetSession(c));
    keys["msg"] = message;
    c.Html(200, "err.html", keys);
}

}  // namespace qvhub::frame
