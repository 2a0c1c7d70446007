#include "webdav/dav_client.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "web/static_files.h"
#include "webdav/multistatus.h"

namespace qvhub::webdav {

namespace {

constexpr std::size_t kIdleClients = 4;

constexpr std::string_view kPropfindBody =
    R"(<d:propfind xmlns:d='DAV:'><d:prop><d:displayname/><d:resourcetype/><d:getcontentlength/>)"
    R"(<d:getcontenttype/><d:getetag/><d:getlastmodified/></d:prop></d:propfind>)";

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string Folder(std::string_view path) {
    std::string p(path);
    if (!p.starts_with('/')) p.insert(p.begin(), '/');
    if (!p.ends_with('/')) p.push_back('/');
    return p;
}

Error OpError(std::string_view op, std::string_view path, std::string_view cause) {
    return Error{fmt::format("{} {}: {}", op, path, cause)};
}
Error OpError(std::string_view op, std::string_view path, long status) {
    return OpError(op, path, std::to_string(status));
}

std::string LastSegment(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Parent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

DavEntry EntryOf(const DavResponse& r, const DavProps& p) {
    DavEntry e;
    auto path = HrefPath(r.href);
    e.name = path ? LastSegment(*path) : p.displayName.value_or("");
    if (e.name == "/") e.name.clear();
    e.isDir = p.collection;
    if (!e.isDir && p.contentLength) {
        std::int64_t n = 0;
        const auto& t = *p.contentLength;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size() && n >= 0) e.size = n;
    }
    if (p.lastModified)
        if (auto t = web::ParseHttpDate(*p.lastModified)) e.modTime = *t;
    return e;
}

}  // namespace

std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (c == '/' || Unreserved(c)) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string NormaliseBrowserPath(std::string_view path) {
    std::string s(path);
    for (auto& c : s)
        if (c == '\\') c = '/';
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            out.push_back('/');
            ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

class DavClient::Lease {
  public:
    Lease(DavClient& owner, std::unique_ptr<core::HttpClient> client)
        : owner_(owner), client_(std::move(client)) {}
    Lease(Lease&&) = default;
    ~Lease() {
        if (!client_) return;
        std::lock_guard lock(owner_.davPoolMutex_);
        if (owner_.idle_.size() < kIdleClients) owner_.idle_.push_back(std::move(client_));
    }
    core::HttpClient& operator*() { return *client_; }

  private:
    DavClient& owner_;
    std::unique_ptr<core::HttpClient> client_;
};

DavClient::DavClient(std::string base, std::string user, std::string password)
    : base_(std::move(base)), user_(std::move(user)), password_(std::move(password)) {
    if (!base_.ends_with('/')) base_.push_back('/');
}

DavClient::Lease DavClient::Take() {
    {
        std::lock_guard lock(davPoolMutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(c));
        }
    }
    return Lease(*this, std::make_unique<core::HttpClient>(core::HttpClientOptions{.caFile = ""}));
}

std::string DavClient::Url(std::string_view path) const {
    while (path.starts_with('/')) path.remove_prefix(1);
    return base_ + EscapePath(path);
}

Result<core::HttpResponse> DavClient::Send(core::HttpRequest r) {
    // The listener serves the installation's own certificate.
    r.verifyTls = false;
    r.followRedirects = true;
    r.auth = core::HttpAuth::Basic;
    r.username = user_;
    r.password = password_;
    if (r.timeout.count() == 30'000) r.timeout = std::chrono::minutes(2);
    auto lease = Take();
    return (*lease).Do(r);
}

Result<std::vector<DavEntry>> DavClient::Propfind(std::string_view op, std::string_view path,
                                                  int depth) {
    if (path.empty()) return std::unexpected(OpError(op, path, "path is nil"));
    core::HttpRequest r;
    r.method = "PROPFIND";
    r.url = Url(depth ? Folder(path) : std::string(path));
    r.headers = {{"Depth", std::to_string(depth)},
                 {"Content-Type", "application/xml;charset=UTF-8"},
                 {"Accept", "application/xml,text/xml"},
                 {"Accept-Charset", "utf-8"}};
    r.body = std::string(kPropfindBody);
    r.timeout = std::chrono::milliseconds(0);
    r.stallTimeout = std::chrono::seconds(60);

    std::vector<DavEntry> entries;
    bool first = true;
    std::optional<Error> cause;
    MultistatusReader reader([&](DavResponse&& resp) -> Status {
        const DavProps* ok = resp.Ok();
        if (first) {
            first = false;
            if (depth == 1) {
                if (!ok || !ok->collection) return Fail("405");
                return {};
            }
        }
        if (!ok) return {};
        entries.push_back(EntryOf(resp, *ok));
        return {};
    });
    long status = 0;
    r.onHead = [&](long s, const core::HttpHeaders&) {
        status = s;
        return s == 207;
    };
    r.sink = [&](std::string_view piece) {
        if (auto put = reader.Put(piece); !put) {
            cause = put.error();
            return false;
        }
        return true;
    };
    auto reply = Send(std::move(r));
    if (cause) return std::unexpected(OpError(op, path, cause->message));
    if (status == 0 && reply) status = reply->status;
    if (status != 0 && status != 207) return std::unexpected(OpError(op, path, status));
    if (!reply) return std::unexpected(OpError(op, path, reply.error().message));
    if (!reply->error.empty()) return std::unexpected(OpError(op, path, reply->error));
    if (auto fin = reader.Finish(); !fin) return std::unexpected(OpError(op, path, fin.error().message));
    if (first) return std::unexpected(OpError(op, path, "empty multistatus"));
    return entries;
}

Result<std::vector<DavEntry>> DavClient::ReadDir(std::string_view path) {
    return Propfind("ReadDir", path, 1);
}

Result<DavEntry> DavClient::Stat(std::string_view path) {
    auto entries = Propfind("Stat", path, 0);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty()) return std::unexpected(OpError("Stat", path, "404"));
    return std::move(entries->front());
}

Status DavClient::ReadStream(std::string_view path, const DavHeadFn& head, const core::BodySink& sink,
                             std::optional<Range> range) {
    const std::string_view op = range ? "ReadStreamRange" : "ReadStream";
    core::HttpRequest r;
    r.url = Url(path);
    r.timeout = std::chrono::milliseconds(0);
    r.stallTimeout = std::chrono::seconds(120);
    if (range)
        r.headers.emplace_back("Range", range->length > 0 ? fmt::format("bytes={}-{}", range->first,
                                                                     range->first + range->length - 1)
                                                          : fmt::format("bytes={}-", range->first));
    long status = 0;
    bool refused = false;
    // A listener that ignored the range: skip to its start and stop after its length.
    std::int64_t skip = 0, left = -1;
    r.onHead = [&](long s, const core::HttpHeaders& h) {
        status = s;
        const bool accepted = range ? (s == 206 || s == 200) : s == 200;
        if (!accepted) {
            refused = true;
            return false;
        }
        if (range && s == 200) {
            skip = range->first;
            left = range->length > 0 ? range->length : -1;
        }
        return head(s == 200 && range ? 206 : s, h);
    };
    bool stopped = false;
    r.sink = [&](std::string_view piece) {
        if (skip > 0) {
            auto n = std::min<std::int64_t>(skip, static_cast<std::int64_t>(piece.size()));
            piece.remove_prefix(static_cast<std::size_t>(n));
            skip -= n;
        }
        if (left >= 0 && static_cast<std::int64_t>(piece.size()) > left)
            piece = piece.substr(0, static_cast<std::size_t>(left));
        if (left >= 0) left -= static_cast<std::int64_t>(piece.size());
        if (!piece.empty() && !sink(piece)) return false;
        if (left == 0) {
            stopped = true;
            return false;
        }
        return true;
    };
    auto reply = Send(std::move(r));
    if (refused) return std::unexpected(OpError(op, path, status));
    if (stopped) return {};
    if (!reply) return std::unexpected(OpError(op, path, reply.error().message));
    if (status == 0) {
        // No body: an empty file is still a file.
        const long s = reply->status;
        const bool ok = range ? (s == 206 || s == 200) : s == 200;
        if (!ok) return std::unexpected(OpError(op, path, s));
        if (reply->error.empty() && !head(s, reply->headers)) return {};
    }
    if (!reply->error.empty()) return std::unexpected(OpError(op, path, reply->error));
    return {};
}

Result<std::string> DavClient::Read(std::string_view path, std::size_t limit) {
    std::string out;
    bool over = false;
    auto st = ReadStream(
        path, [](long, const core::HttpHeaders&) { return true; },
        [&](std::string_view piece) {
            if (out.size() + piece.size() > limit) {
                over = true;
                return false;
            }
            out.append(piece);
            return true;
        });
    if (over) return std::unexpected(OpError("Read", path, "file too large"));
    if (!st) return std::unexpected(st.error());
    return out;
}

Status DavClient::Write(std::string_view path, std::string bytes) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        core::HttpRequest r;
        r.method = "PUT";
        r.url = Url(path);
        r.body = bytes;
        if (bytes.empty()) r.headers.emplace_back("Content-Length", "0");
        auto reply = Send(std::move(r));
        if (!reply) return std::unexpected(OpError("Write", path, reply.error().message));
        if (!reply->error.empty()) return std::unexpected(OpError("Write", path, reply->error));
        const long s = reply->status;
        if (s == 200 || s == 201 || s == 204) return {};
        if (attempt == 0 && (s == 404 || s == 409)) {
            if (auto made = MkdirAll(Parent(path)); !made) return made;
            continue;
        }
        return std::unexpected(OpError("Write", path, s));
    }
    return {};
}

Status DavClient::WriteFile(std::string_view path, const std::filesystem::path& file) {
    const std::string parent = Parent(path);
    if (parent != "/" && parent != ".")
        if (auto made = MkdirAll(parent); !made) return made;
    core::HttpRequest r;
    r.method = "PUT";
    r.url = Url(path);
    r.bodyFile = file;
    r.timeout = std::chrono::milliseconds(0);
    r.stallTimeout = std::chrono::seconds(120);
    auto reply = Send(std::move(r));
    if (!reply) return std::unexpected(OpError("WriteStream", path, reply.error().message));
    if (!reply->error.empty()) return std::unexpected(OpError("WriteStream", path, reply->error));
    const long s = reply->status;
    if (s == 200 || s == 201 || s == 204) return {};
    return std::unexpected(OpError("WriteStream", path, s));
}

Result<long> DavClient::Mkcol(std::string_view path) {
    core::HttpRequest r;
    r.method = "MKCOL";
    r.url = Url(Folder(path));
    auto reply = Send(std::move(r));
    if (!reply) return std::unexpected(reply.error());
    if (!reply->error.empty()) return Fail(reply->error);
    return reply->status;
}

Status DavClient::Mkdir(std::string_view path) {
    auto s = Mkcol(path);
    if (!s) return std::unexpected(OpError("Mkdir", path, s.error().message));
    if (*s == 201 || *s == 405) return {};
    return std::unexpected(OpError("Mkdir", path, *s));
}

Status DavClient::MkdirAll(std::string_view path) {
    auto s = Mkcol(path);
    if (!s) return std::unexpected(OpError("MkdirAll", path, s.error().message));
    if (*s == 201 || *s == 405) return {};
    // A folder the listener will not make (a grant's own folder answers 400) is fine when
    // it is a folder already.
    if (*s != 409) {
        if (auto there = Stat(path); there && there->isDir) return {};
        return std::unexpected(OpError("MkdirAll", path, *s));
    }
    // A missing level: make every level from the top. A level the listener will not make
    // (the top of a multi-root answers 400) is fine when it is a folder already.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string_view level = path.substr(0, i);
        if (level.ends_with('/')) continue;
        auto made = Mkcol(level);
        if (!made) return std::unexpected(OpError("MkdirAll", level, made.error().message));
        if (*made == 201 || *made == 405) continue;
        if (auto there = Stat(level); there && there->isDir) continue;
        return std::unexpected(OpError("MkdirAll", level, *made));
    }
    return {};
}

Status DavClient::Remove(std::string_view path) {
    core::HttpRequest r;
    r.method = "DELETE";
    r.url = Url(path);
    auto reply = Send(std::move(r));
    if (!reply) return std::unexpected(OpError("Remove", path, reply.error().message));
    if (!reply->error.empty()) return std::unexpected(OpError("Remove", path, reply->error));
    const long s = reply->status;
    if (s == 200 || s == 204 || s == 404) return {};
    return std::unexpected(OpError("Remove", path, s));
}

Status DavClient::CopyMove(std::string_view op, std::string_view method, std::string_view from,
                           std::string_view to, bool overwrite) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        core::HttpRequest r;
        r.method = std::string(method);
        r.url = Url(from);
        r.headers = {{"Destination", Url(to)}, {"Overwrite", overwrite ? "T" : "F"}};
        r.timeout = std::chrono::milliseconds(0);
        r.stallTimeout = std::chrono::seconds(600);
        auto reply = Send(std::move(r));
        if (!reply) return std::unexpected(OpError(op, from, reply.error().message));
        if (!reply->error.empty()) return std::unexpected(OpError(op, from, reply->error));
        const long s = reply->status;
        if (s == 201 || s == 204) return {};
        if (attempt == 0 && s == 409) {
            if (auto made = MkdirAll(Parent(to)); !made) return made;
            continue;
        }
        return std::unexpected(OpError(op, from, s));
    }
    return {};
}

Status DavClient::Rename(std::string_view from, std::string_view to, bool overwrite) {
    return CopyMove("Rename", "MOVE", from, to, overwrite);
}

Status DavClient::Copy(std::string_view from, std::string_view to, bool overwrite) {
    return CopyMove("Copy", "COPY", from, to, overwrite);
}

}  // namespace qvhub::webdav
