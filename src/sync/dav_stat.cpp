#include "sync/dav_stat.h"

#include <charconv>

#include "platform/clock.h"
#include "web/static_files.h"
#include "webdav/multistatus.h"

namespace qvhub::sync {

Result<gohttp::File> ReadStatReply(std::string_view body, std::string_view path) {
    auto responses = webdav::ReadMultistatus(body);
    if (!responses) return std::unexpected(responses.error());
    for (const auto& r : *responses) {
        const auto* p = r.Ok();
        if (!p) continue;
        gohttp::File f;
        f.path = std::string(path);
        const auto slash = path.rfind('/');
        f.name = p->displayName && !p->displayName->empty()
                     ? *p->displayName
                     : std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        f.isDir = p->collection;
        if (p->contentLength && !f.isDir) {
            const auto& t = *p->contentLength;
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec != std::errc() || end != t.data() + t.size() || n < 0)
                return Fail("bad getcontentlength {:?}", t);
            f.size = n;
        }
        if (p->lastModified)
            if (auto t = web::ParseHttpDate(*p->lastModified))
                f.modTime = platform::WallTimeFromUnix(*t).value_or(f.modTime);
        if (p->contentType) f.contentType = *p->contentType;
        if (p->etag) f.etag = *p->etag;
        return f;
    }
    return Fail("no properties in the reply");
}

}  // namespace qvhub::sync
