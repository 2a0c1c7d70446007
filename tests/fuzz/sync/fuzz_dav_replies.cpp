// Fuzz entry point: a WebDAV server's or peer's PROPFIND reply as the sync and the mount
// probe read it, and the time and space headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/dav_stat.h"
#include "sync/mount_probe.h"
#include "webdav/multistatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = webdav::ReadMultistatus(text, {.maxBody = 1 << 20}))
        for (const auto& resp : *r) {
            (void)resp.Ok();
            (void)sync::StripHrefPrefix(resp.href, "/dav");
        }
    if (auto f = sync::ReadStatReply(text, "/a/b.txt")) {
        if (f->Size() < 0) __builtin_trap();
    }
    (void)sync::ParseDavTime(text);
    (void)sync::ParseSpaceHeader(text);
    (void)sync::StripQuotes(text);
    (void)sync::DavDirName(text);
    (void)webdav::ParseStatusLine(text);
    return 0;
}
