// GET "get-thumbnail/*p": a picture of the user's files as a small JPEG.

#include <algorithm>

#include "core/log.h"
#include "files/path_gate.h"
#include "files/picture.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr int kThumbnailQuality = 80;
// The canvas of a very tall picture at a large width is refused rather than allocated.
constexpr std::uint64_t kMaxCanvasPixels = 16'000'000;

void GetThumbnail(web::Context& c) {
    const auto session = web::GetSession(c);
    if (!session.signedIn) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
    const std::string& user = session.username;
    if (const auto sw = GetFileSwitchStatus(user); !sw.ok)
        return web::ReplyJson(c, web::kCodeRefused, sw.message);
    auto gated = FilePermissionProcess(user, c.request.Query("path"), kOpOpen);
    if (!gated) return web::ReplyJson(c, gated.error().code, gated.error().message);

    const int width = ThumbnailWidth(c.request.Query("width"));
    auto decoded = DecodePictureFile(gated->Path(), PictureLimits{.minWidth = width});
    if (!decoded) {
        core::qvlog::Error("thumbnail({}): {}", gated->Path(), decoded.error().message);
        return c.String(500, "Failed to open image");
    }
    const int height = ThumbnailHeight(width, decoded->fullWidth, decoded->fullHeight);
    if (std::uint64_t(width) * std::uint64_t(height) > kMaxCanvasPixels)
        return c.String(500, "Failed to encode image");
    auto jpeg = EncodeJpeg(ScaleBilinear(decoded->picture, width, height), kThumbnailQuality);
    if (!jpeg) {
        core::qvlog::Error("thumbnail({}): {}", gated->Path(), jpeg.error().message);
        return c.String(500, "Failed to encode image");
    }
    c.Data(200, "image/jpeg", std::move(*jpeg));
}

const web::HandlerRegistrar kGetThumbnail{"GetThumbnail", GetThumbnail};

}  // namespace
}  // namespace qvhub::files
