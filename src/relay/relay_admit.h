#pragma once

// The three ways the relay's web handlers refuse a caller who is not signed in or not an
// administrator.

#include <optional>
#include <string>

#include "web/context.h"

namespace qvhub::relay {

// JSON: errCode 1000 "未登录", or notAdminCode with "没有管理员权限".
std::optional<std::string> AdmitApi(web::Context& c, int notAdminCode);
// The sign-in page or the user list page; with warn, a warning line says which.
std::optional<std::string> AdmitPage(web::Context& c, bool warn);

}  // namespace qvhub::relay
