#include "files/inline_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "web/static_files.h"

namespace qvhub::files {

std::string FileExt(std::string_view path) {
    const std::string name = BaseName(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "null";
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return ext;
}

std::string BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsActiveType(std::string_view contentType) {
    std::string type(contentType.substr(0, contentType.find(';')));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    static constexpr std::string_view kActive[] = {
        "text/html",
        "application/xhtml+xml",
        "image/svg+xml",
        "text/xml",
        "application/xml",
        "text/javascript",
        "application/javascript",
        "application/ecmascript",
        "text/ecmascript",
        "text/xsl",
        "application/xslt+xml",
    };
    if (std::find(std::begin(kActive), std::end(kActive), type) != std::end(kActive)) return true;
    return type.ends_with("+xml");
}

void SendInline(web::Context& c, const std::string& path) {
    auto opened = platform::OpenRegularFile(path);
    if (!opened) {
        c.Json(404, {{"filePath", path},
                     {"err", {{"Op", "open"}, {"Path", path}, {"Err", opened.error().message}}}});
        return;
    }
    const struct stat st = opened->st;
    std::shared_ptr<const int> owned(new int(opened->fd.release()), [](const int* p) {
        ::close(*p);
        delete p;
    });
    c.reply.SetHeader("X-Content-Type-Options", "nosniff");
    web::ServeFileDescriptor(c, BaseName(path), st.st_mtime, std::move(owned),
                             static_cast<std::uint64_t>(st.st_size));
    if (const auto* type = c.reply.FindHeader("Content-Type");
        type && IsActiveType(*type) && c.reply.status != 416)
        c.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
}

Status ReplaceFileContent(const std::string& path, std::string_view data) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return Fail("{}: {}", path, ec.message());
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return Fail("{}: {}", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail("{}: not a regular file", path);
    // A file the service may not write stays as it is, though its folder would let the
    // rename replace it.
    if (::access(real.c_str(), W_OK) != 0) return Fail("open {}: {}", path, std::strerror(errno));
    if (auto s = platform::WriteFileAtomic(real, data, st.st_mode & 07777); !s) return s;
    if (::geteuid() == 0 && ::chown(real.c_str(), st.st_uid, st.st_gid) != 0) {
        // The content is saved; only its owner could not be kept.
    }
    return {};
}

}  // namespace qvhub::files
