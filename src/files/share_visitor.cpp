#include "files/share_visitor.h"

#include <mutex>

#include "files/path_gate.h"

namespace qvhub::files {
namespace {

std::mutex visitorCheckMutex;
VisitorCheck& InstalledCheck() {
    static VisitorCheck check;
    return check;
}

}  // namespace

VisitorResult CheckShareVisitor(web::Context& c, std::string_view shareId,
                                std::string_view askedPath, bool writes) {
    VisitorCheck check;
    {
        std::lock_guard lock(visitorCheckMutex);
        check = InstalledCheck();
    }
    if (!check)
        return std::unexpected(
            VisitorRefused{VisitorRefusal::NotFound, shareId.size() == 15 ? "id unexist" : "id error"});
    return check(c, shareId, askedPath, writes);
}

void SetShareVisitorCheck(VisitorCheck check) {
    std::lock_guard lock(visitorCheckMutex);
    InstalledCheck() = std::move(check);
}

std::string_view VisitorRefusalText(VisitorRefusal kind) {
    switch (kind) {
        case VisitorRefusal::Stopped: return "分享链接已关闭，请联系管理员";
        case VisitorRefusal::Expired: return "分享链接已经到期，请联系管理员";
        case VisitorRefusal::ReadOnly: return "权限不足，权限为只读";
        case VisitorRefusal::OutsideRoot: return "访问路径权限不足";
        case VisitorRefusal::NotFound:
        case VisitorRefusal::PasswordNeeded: break;
    }
    return {};
}

bool WithinSharedRoot(std::string_view root, std::string_view path) {
    const std::string r = NormalisePath(root);
    const std::string p = NormalisePath(path);
    if (p == r) return true;
    const std::string prefix = r.ends_with('/') ? r : r + "/";
    return p.starts_with(prefix);
}

void LoginShareLink(web::Context& c, std::string_view shareId) {
    c.Html(200, "loginShareLink.html",
           {{"title", "分享链接认证页"},
            {"isLogin", false},
            {"loginFlag", true},
            {"TipsFlag", false},
            {"shareID", std::string(shareId)}});
}

}  // namespace qvhub::files
