#include "sync/webdav_client.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "sync/dav_stat.h"
#include "web/form.h"

namespace qvhub::sync {
namespace {

namespace qvlog = core::qvlog;

constexpr std::string_view kStatBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop>)"
    R"(<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/>)"
    R"(<d:getetag/><d:getlastmodified/></d:prop></d:propfind>)";

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string StatusText(long status) {
    const auto reason = core::ReasonPhrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The parent collection of a clean path; "/" for a top-level entry.
std::string Parent(const std::string& clean) {
    const auto slash = clean.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : clean.substr(0, slash);
}

bool StartsWithNoCase(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && ::strncasecmp(text.data(), word.data(), word.size()) == 0;
}

}  // namespace

std::string CleanDavPath(std::string_view path) {
    std::string out = "/";
    for (char c : path) {
        const char ch = c == '\\' ? '/' : c;
        if (ch != '/' || out.back() != '/') out.push_back(ch);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

Result<LocalStream> GetStream(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail("stat {}: {}", path, ErrnoText(errno));
    if (S_ISDIR(st.st_mode)) return Fail("Open {}: Path: '{}' is a directory", path, path);
    // Non-blocking, so a pipe put in the file's place never holds the task.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail("Open {}: {}", path, ErrnoText(errno));
    struct stat opened {};
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular) return Fail("Open {}: not a regular file", path);
    return LocalStream{path, static_cast<std::uint64_t>(opened.st_size)};
}

WebdavClient::WebdavClient(std::string root, std::string user, std::string password,
                           DavTimings timings)
    : root_(std::move(root)), user_(std::move(user)), password_(std::move(password)),
      timings_(timings) {
    while (root_.ends_with('/')) root_.pop_back();
}

std::string WebdavClient::Url(std::string_view path) const {
    return root_ + web::EscapeUrlPath(CleanDavPath(path));
}

Result<core::HttpResponse> WebdavClient::Send(core::HttpRequest r) {
    r.connectTimeout = timings_.connect;
    r.stallTimeout = timings_.stall;
    for (int attempt = 0;; ++attempt) {
        r.auth = auth_;
        if (auth_ != core::HttpAuth::None) {
            r.username = user_;
            r.password = password_;
        }
        ++requests_;
        auto reply = http_.Do(r);
        if (!reply || reply->status != 401 || attempt > 0) return reply;
        // The server's challenge decides the scheme; Digest when it offers both.
        auto wanted = core::HttpAuth::None;
        for (const auto& [name, value] : reply->headers) {
            if (::strcasecmp(name.c_str(), "WWW-Authenticate") != 0) continue;
            if (StartsWithNoCase(value, "Digest")) wanted = core::HttpAuth::Digest;
            else if (StartsWithNoCase(value, "Basic") && wanted == core::HttpAuth::None)
                wanted = core::HttpAuth::Basic;
        }
        if (wanted == core::HttpAuth::None || wanted == auth_) return reply;
        auth_ = wanted;
    }
}

Result<gohttp::File> WebdavClient::Stat(std::string_view path) {
    const auto clean = CleanDavPath(path);
    core::HttpRequest r;
    r.method = "PROPFIND";
    r.url = Url(clean);
    r.headers = {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}};
    r.body = std::string(kStatBody);
    r.timeout = timings_.request;
    r.maxBody = 1 << 20;  // one response
    auto reply = Send(std::move(r));
    if (!reply) return Fail("Stat {}: {}", clean, reply.error());
    if (reply->status != 207) return Fail("Stat {}: {}", clean, StatusText(reply->status));
    auto f = ReadStatReply(reply->body, clean);
    if (!f) return Fail("Stat {}: {}", clean, f.error());
    if (f->isDir) collections_.insert(clean);
    return f;
}

Status WebdavClient::Mkcol(const std::string& path) {
    core::HttpRequest r;
    r.method = "MKCOL";
    r.url = Url(path);
    r.timeout = timings_.request;
    auto reply = Send(std::move(r));
    if (!reply) return Fail("MkdirAll {}: {}", path, reply.error());
    // 405: something is there already; a file in the way shows at the PUT.
    if (reply->status == 201 || reply->status == 405) {
        collections_.insert(path);
        return {};
    }
    return Fail("MkdirAll {}: {}", path, StatusText(reply->status));
}

Status WebdavClient::MkdirAll(std::string_view path, mode_t) {
    const auto clean = CleanDavPath(path);
    if (clean == "/" || collections_.contains(clean)) return {};
    // Top down from the first level not known to exist.
    std::vector<std::string> missing;
    for (auto p = clean; p != "/" && !collections_.contains(p); p = Parent(p))
        missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (auto s = Mkcol(*it); !s) return s;
    return {};
}

Status WebdavClient::WriteStream(std::string_view path, const LocalStream& stream, mode_t) {
    const auto clean = CleanDavPath(path);
    const auto parent = Parent(clean);
    for (int attempt = 0;; ++attempt) {
        if (parent != "/")
            if (auto s = MkdirAll(parent, 0755); !s) return s;
        core::HttpRequest r;
        r.method = "PUT";
        r.url = Url(clean);
        r.bodyFile = stream.path;
        r.timeout = std::chrono::milliseconds{0};
        auto reply = Send(std::move(r));
        if (!reply) return Fail("WriteStream {}: {}", clean, reply.error());
        const auto status = reply->status;
        if (status == 200 || status == 201 || status == 204) return {};
        // 409: a parent went missing since we saw it; make it again once.
        if (status == 409 && attempt == 0 && parent != "/") {
            for (auto p = parent; p != "/"; p = Parent(p)) collections_.erase(p);
            continue;
        }
        return Fail("WriteStream {}: {}", clean, StatusText(status));
    }
}

Status UploadWebdavFile(WebdavClient& client, const std::string& remotePath,
                        const std::string& localPath) {
    auto stream = GetStream(localPath);
    if (!stream) {
        qvlog::Error("PutProcss error:{}", stream.error());
        return std::unexpected(stream.error());
    }
    if (auto s = client.WriteStream(remotePath, *stream, 0644); !s) {
        qvlog::Error("upload({}->{}) error:{} ", localPath, remotePath, s.error());
        return s;
    }
    return {};
}

}  // namespace qvhub::sync
