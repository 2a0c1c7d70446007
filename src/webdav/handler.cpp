#include "webdav/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "core/http_client.h"
#include "platform/random.h"
#include "web/form.h"
#include "web/static_files.h"
#include "webdav/disk_space.h"
#include "webdav/properties.h"
#include "webdav/xml_body.h"

namespace qvhub::webdav {
namespace {

constexpr std::string_view kErrPrefixMismatch = "webdav: prefix mismatch";
constexpr std::string_view kErrInvalidDepth = "webdav: invalid depth";
constexpr std::string_view kErrInvalidDestination = "webdav: invalid destination";
constexpr std::string_view kErrDestinationEqualsSource = "webdav: destination equals source";
constexpr std::string_view kErrInvalidIfHeader = "webdav: invalid If header";
constexpr std::string_view kErrInvalidLockToken = "webdav: invalid lock token";
constexpr std::string_view kErrFileExists = "file already exists";
// Request bodies copied into files go in large pieces: few system calls per megabyte.
constexpr std::size_t kCopyBuffer = 1 << 20;

MethodResult Done() {
    return {};
}
MethodResult Err(int status, std::string_view error = {}) {
    return {status, std::string(error)};
}
MethodResult Err(int status, const FsError& e) {
    return {status, e.message};
}
MethodResult Err(int status, const Error& e) {
    return {status, e.message};
}

// The name with every trailing "/" removed.
std::string_view TrimSlashes(std::string_view name) {
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

std::int64_t ModSeconds(const FileInfo& info) {
    return info.modTimeNs / 1'000'000'000;
}

// Feeds the request body to one of the XML readers, piece by piece.
template <class T>
BodyResult<T> ReadXmlBody(web::Context& c, webdav::BodyReader<T>& reader) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = c.Body().Read(buf);
        if (!n) return std::unexpected(BodyError{400, n.error().message});
        if (*n == 0) break;
        auto put = reader.Put(std::string_view(buf.data(), *n));
        if (!put) return std::unexpected(put.error());
    }
    return reader.Finish();
}

// Copies the rest of the request body into the file; false with the error.
FsStatus CopyBody(web::Context& c, File& file) {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
        std::size_t filled = 0;
        // Fill the buffer before writing, so the file sees few large writes.
        while (filled < buf.size()) {
            auto n = c.Body().Read(std::span<char>(buf.data() + filled, buf.size() - filled));
            if (!n) return FsFail(FsErrc::Other, n.error().message);
            if (*n == 0) break;
            filled += *n;
        }
        if (filled == 0) return {};
        auto w = file.Write(std::span<const char>(buf.data(), filled));
        if (!w) return std::unexpected(w.error());
        if (filled < buf.size()) return {};
    }
}

std::string IfHeader(const web::Request& req) {
    return req.Header("If");
}

}  // namespace

std::string StatusText(int status) {
    switch (status) {
        case 207:
            return "Multi-Status";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 507:
            return "Insufficient Storage";
        default:
            return std::string(core::ReasonPhrase(status));
    }
}

std::optional<int> ParseDepth(std::string_view text) {
    if (text == "0") return 0;
    if (text == "1") return 1;
    if (text == "infinity") return kInfiniteDepth;
    return std::nullopt;
}

std::string EscapeHrefPath(std::string_view path) {
    static constexpr std::string_view keep = "-_.~$&+,/:;=@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || keep.find(static_cast<char>(ch)) != std::string_view::npos) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::optional<ParsedUrl> ParseUrl(std::string_view text) {
    ParsedUrl url;
    std::string_view rest = text;
    if (!rest.starts_with('/')) {
        const auto colon = rest.find("://");
        if (colon == std::string_view::npos || colon == 0 ||
            !std::isalpha(static_cast<unsigned char>(rest[0])))
            return std::nullopt;
        for (char ch : rest.substr(0, colon))
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' &&
                ch != '.')
                return std::nullopt;
        rest.remove_prefix(colon + 3);
        const auto end = rest.find_first_of("/?#");
        url.host = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = url.host.rfind('@'); at != std::string::npos) url.host.erase(0, at + 1);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    for (unsigned char ch : rest)
        if (ch <= ' ' || ch == 0x7f) return std::nullopt;
    auto path = web::PercentDecode(rest, false);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    url.path = std::move(*path);
    return url;
}

Handler::Handler(std::shared_ptr<FileSystem> fs, std::shared_ptr<LockSystem> ls, std::string prefix,
                 platform::Clock& clock)
    : Prefix(std::move(prefix)),
      fileSystem(std::move(fs)),
      lockSystem(std::move(ls)),
      clock_(&clock) {}

Instant Handler::Now() const {
    return clock_->Now();
}

void Handler::ServeHTTP(web::Context& c, std::optional<std::string_view> prefix,
                        const KeepFn* keep) const {
    Req r{c, c.request, prefix ? std::string(*prefix) : Prefix, keep};
    MethodResult res;
    if (!fileSystem)
        res = Err(500, "webdav: no file system");
    else if (!lockSystem)
        res = Err(500, "webdav: no lock system");
    else
        res = Dispatch(r);
    if (c.HandedOver()) return;  // served again on a worker
    if (res.status != 0) {
        if (c.Streaming()) {
            // The multistatus body has begun: the status cannot change any more.
            c.FailStream();
        } else if (res.status == 204) {
            c.reply.body.clear();
            c.reply.file.reset();
            c.Status(204);
        } else {
            c.String(res.status, StatusText(res.status));
        }
    } else if (!c.reply.written) {
        c.Status(200);
    }
    if (Logger) Logger(c.request, res.error);
}

MethodResult Handler::Dispatch(Req& r) const {
    const std::string& m = r.req.method;
    if (m == "OPTIONS") return HandleOptions(r);
    if (m == "GET" || m == "HEAD" || m == "POST") return HandleGetHeadPost(r);
    if (m == "DELETE") return HandleDelete(r);
    if (m == "PUT") return HandlePut(r);
    if (m == "MKCOL") return HandleMkcol(r);
    if (m == "COPY" || m == "MOVE") return HandleCopyMove(r);
    if (m == "LOCK") return HandleLock(r);
    if (m == "UNLOCK") return HandleUnlock(r);
    if (m == "PROPFIND") return HandlePropfind(r);
    if (m == "PROPPATCH") return HandleProppatch(r);
    if (m == "GETSPACE") return HandleGetSpace(r);
    if (m == "PATCH") return HandlePatch(r);
    if (m == "PATCHSTAT") return HandlePatchStat(r);
    return Err(400, "webdav: unsupported method");
}

std::optional<std::string> Handler::StripPrefix(const Req& r, std::string_view path) const {
    if (r.prefix.empty()) return std::string(path);
    if (!path.starts_with(r.prefix)) return std::nullopt;
    return std::string(path.substr(r.prefix.size()));
}

MethodResult Handler::TempLock(Instant now, const std::string& name, std::string& token) const {
    auto t = lockSystem->Create(now, LockDetails{name, kInfiniteTimeout, "", true, true});
    if (!t) return Err(t.error().message == kErrLocked ? 423 : 500, t.error());
    token = std::move(*t);
    return Done();
}

MethodResult Handler::ConfirmLocks(Req& r, const std::string& src, const std::string& dst,
                                   Release& release) const {
    const std::string header = IfHeader(r.req);
    const Instant now = Now();
    if (header.empty()) {
        std::string srcToken, dstToken;
        if (!src.empty())
            if (auto res = TempLock(now, src, srcToken); res.status) return res;
        if (!dst.empty()) {
            if (auto res = TempLock(now, dst, dstToken); res.status) {
                if (!srcToken.empty()) (void)lockSystem->Unlock(now, srcToken);
                return res;
            }
        }
        release = Release([ls = lockSystem, now, srcToken, dstToken] {
            if (!dstToken.empty()) (void)ls->Unlock(now, dstToken);
            if (!srcToken.empty()) (void)ls->Unlock(now, srcToken);
        });
        return Done();
    }
    auto lists = ParseIfHeader(header);
    if (!lists) return Err(400, kErrInvalidIfHeader);
    for (const auto& list : *lists) {
        std::string name = src;
        if (!list.resourceTag.empty()) {
            auto url = ParseUrl(list.resourceTag);
            if (!url) continue;
            if (url->host != r.req.Host()) continue;
            auto stripped = StripPrefix(r, url->path);
            if (!stripped) return Err(404, kErrPrefixMismatch);
            name = std::move(*stripped);
        }
        auto held = lockSystem->Confirm(now, name, dst, list.conditions);
        if (!held) {
            if (held.error().message == kErrConfirmationFailed) continue;
            return Err(500, held.error());
        }
        release = std::move(*held);
        return Done();
    }
    return Err(412, kErrLocked);
}

MethodResult Handler::HandleOptions(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
    if (auto info = fileSystem->Stat(*name)) {
        allow = info->isDir ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                            : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, "
                              "UNLOCK, PROPFIND, PUT";
    }
    r.c.reply.SetHeader("Allow", allow);
    r.c.reply.SetHeader("DAV", "1, 2, qvhub");
    r.c.reply.SetHeader("MS-Author-Via", "DAV");
    return Done();
}

MethodResult Handler::HandleGetHeadPost(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    // On a network thread only what needs no wait is served; the rest goes to a worker.
    const bool here = r.c.OnNetworkThread();
    auto file = here ? fileSystem->OpenCached(*name) : fileSystem->OpenFile(*name, O_RDONLY, 0);
    if (here && !file) {
        r.c.HandOver();
        return Done();
    }
    // A FIFO, device or socket is never read.
    if (!file) return Err(file.error().code == FsErrc::Special ? 403 : 404, file.error());
    auto info = (*file)->Stat();
    if (!info) return Err(404, info.error());
    if (info->isDir) return Err(405);
    auto etag = FindETag(*fileSystem, *name, *info);
    if (!etag) return Err(500, etag.error());
    r.c.reply.SetHeader("ETag", *etag);
    // The engine sends the file from its own descriptor (sendfile) after we return.
    const int fd =
        (*file)->Descriptor() >= 0 ? ::fcntl((*file)->Descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) return Err(500, "webdav: cannot serve this file");
    std::shared_ptr<const int> owned(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    const auto type = TypeByExtension(info->name);
    if (here && type.empty()) {  // the type would come from the first bytes: a read
        r.c.HandOver();
        return Done();
    }
    if (!type.empty() && !r.c.reply.FindHeader("Content-Type")) r.c.reply.SetHeader("Content-Type", type);
    web::ServeFileDescriptor(r.c, info->name, ModSeconds(*info), std::move(owned),
                             static_cast<std::uint64_t>(info->size));
    return Done();
}

MethodResult Handler::HandleDelete(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    // A link goes as the link, wherever it leads.
    auto info = fileSystem->Lstat(*name);
    if (!info) return Err(IsNotExist(info.error()) ? 404 : 405, info.error());
    if (r.keep) {
        switch ((*r.keep)(r.c, *fileSystem, *name)) {
            case Kept::Answered: return Done();
            case Kept::Moved: return Err(204);
            case Kept::Nothing:
            case Kept::Copied: break;
        }
    }
    if (auto rm = fileSystem->RemoveAll(*name); !rm) return Err(405, rm.error());
    return Err(204);
}

MethodResult Handler::HandlePut(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    // The body goes into a hidden file beside the target, which replaces the target only
    // once it is whole on disk: a cut upload leaves the old content as it was.
    const std::string_view trimmed = TrimSlashes(*name);
    const auto slash = trimmed.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view()
                                                          : trimmed.substr(0, slash + 1));
    const std::string base(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    const std::string temp = dir + "." + base + ".qvput-" + platform::RandomHex(12);
    // Declared before the lock: on the way out the lock goes first, then a left-over file.
    struct Cleanup {
        FileSystem& fs;
        const std::string& temp;
        bool keep = true;
        ~Cleanup() {
            if (!keep) (void)fs.RemoveAll(temp);
        }
    } cleanup{*fileSystem, temp};
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    auto old = fileSystem->Stat(*name);
    if (old && old->isDir) return Err(412, kErrFileExists);
    if (base.empty()) return Err(404, "webdav: no file name");
    auto file = fileSystem->OpenFile(temp, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!file) return Err(404, file.error());
    cleanup.keep = false;
    File& f = **file;
    if (auto copied = CopyBody(r.c, f); !copied) return Err(405, copied.error());
    const int fd = f.Descriptor();
    if (fd >= 0) {
        if (old && ::fchmod(fd, old->mode & 07777) != 0)
            return Err(405, FsError{FsErrc::Other, "chmod: " + std::string(std::strerror(errno))});
        if (::fsync(fd) != 0)
            return Err(405, FsError{FsErrc::Other, "fsync: " + std::string(std::strerror(errno))});
    }
    auto info = f.Stat();
    if (!info) return Err(405, info.error());
    if (auto closed = f.Close(); !closed) return Err(405, closed.error());
    if (auto moved = fileSystem->Rename(temp, *name); !moved) return Err(405, moved.error());
    cleanup.keep = true;
    auto etag = FindETag(*fileSystem, *name, *info);
    if (!etag) return Err(500, etag.error());
    r.c.reply.SetHeader("ETag", *etag);
    return Err(201);
}

MethodResult Handler::HandleMkcol(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    if (r.req.contentLength && *r.req.contentLength > 0) return Err(415);
    if (auto info = fileSystem->Stat(TrimSlashes(*name)); info && !info->isDir)
        return Err(412, kErrFileExists);
    if (auto mk = fileSystem->Mkdir(*name, 0777); !mk)
        return Err(IsNotExist(mk.error()) ? 409 : 405, mk.error());
    return Err(201);
}

MethodResult Handler::HandleCopyMove(Req& r) const {
    const std::string* destHeader = web::FindHeaderField(r.req.headers, "Destination");
    if (!destHeader) return Err(400, kErrInvalidDestination);
    auto dest = ParseUrl(*destHeader);
    if (!dest) return Err(400, kErrInvalidDestination);
    if (!dest->host.empty() && dest->host != r.req.Host()) return Err(502, kErrInvalidDestination);
    auto src = StripPrefix(r, r.req.path);
    if (!src) return Err(404, kErrPrefixMismatch);
    auto dst = StripPrefix(r, dest->path);
    if (!dst) return Err(404, kErrPrefixMismatch);
    if (dst->empty()) return Err(502, kErrInvalidDestination);
    if (*dst == *src) return Err(403, kErrDestinationEqualsSource);
    const std::string overwrite = r.req.Header("Overwrite");
    const std::string* depthHeader = web::FindHeaderField(r.req.headers, "Depth");
    Release release;
    if (r.req.method == "COPY") {
        int depth = kInfiniteDepth;
        if (depthHeader) {
            auto d = ParseDepth(*depthHeader);
            if (!d || *d == 1) return Err(400, kErrInvalidDepth);
            depth = *d;
        }
        if (auto res = ConfirmLocks(r, "", *dst, release); res.status) return res;
        auto out = CopyFiles(*fileSystem, *src, *dst, overwrite != "F", depth, 0);
        return {out.status, out.error ? out.error->message : std::string()};
    }
    if (depthHeader) {
        auto d = ParseDepth(*depthHeader);
        if (!d || *d != kInfiniteDepth) return Err(400, kErrInvalidDepth);
    }
    if (auto res = ConfirmLocks(r, *src, *dst, release); res.status) return res;
    auto out = MoveFiles(*fileSystem, *src, *dst, overwrite == "T");
    return {out.status, out.error ? out.error->message : std::string()};
}

MethodResult Handler::HandleLock(Req& r) const {
    auto duration = ParseTimeout(r.req.Header("Timeout"));
    if (!duration) return Err(400, duration.error());
    LockInfoReader reader;
    auto li = ReadXmlBody(r.c, reader);
    if (!li) return Err(li.error().status, li.error().message);
    const Instant now = Now();
    std::string token;
    LockDetails details;
    bool created = false;
    if (!li->present) {
        auto lists = ParseIfHeader(IfHeader(r.req));
        if (IfHeader(r.req).empty() || !lists) return Err(400, kErrInvalidIfHeader);
        if (lists->size() != 1 || (*lists)[0].conditions.size() != 1)
            return Err(400, kErrInvalidLockToken);
        token = (*lists)[0].conditions[0].Token;
        if (token.empty()) return Err(400, kErrInvalidLockToken);
        auto refreshed = lockSystem->Refresh(now, token, *duration);
        if (!refreshed)
            return Err(refreshed.error().message == kErrNoSuchLock ? 412 : 500, refreshed.error());
        details = std::move(*refreshed);
    } else {
        int depth = kInfiniteDepth;
        if (const auto* d = web::FindHeaderField(r.req.headers, "Depth")) {
            auto parsed = ParseDepth(*d);
            if (!parsed || *parsed == 1) return Err(400, kErrInvalidDepth);
            depth = *parsed;
        }
        auto name = StripPrefix(r, r.req.path);
        if (!name) return Err(404, kErrPrefixMismatch);
        details = LockDetails{*name, *duration, li->ownerXML, depth == 0, false};
        auto made = lockSystem->Create(now, details);
        if (!made) {
            const auto& msg = made.error().message;
            return Err(msg == kErrLocked ? 423 : msg == kErrTooManyLocks ? 507 : 500, made.error());
        }
        token = std::move(*made);
        // Any failure from here on takes the new lock away again.
        struct Undo {
            LockSystem& ls;
            Instant now;
            const std::string& token;
            bool keep = false;
            ~Undo() {
                if (!keep) (void)ls.Unlock(now, token);
            }
        } undo{*lockSystem, now, token};
        if (!fileSystem->Stat(*name)) {
            auto f = fileSystem->OpenFile(*name, O_RDWR | O_CREAT | O_TRUNC, 0666);
            if (!f) return Err(500, f.error());
            if (auto closed = (*f)->Close(); !closed) return Err(500, closed.error());
            created = true;
        }
        r.c.reply.SetHeader("Lock-Token", "<" + token + ">");
        undo.keep = true;
    }
    r.c.Data(created ? 201 : 200, "application/xml; charset=utf-8", WriteLockInfo(token, details));
    return Done();
}

MethodResult Handler::HandleUnlock(Req& r) const {
    const std::string t = r.req.Header("Lock-Token");
    if (t.size() < 2 || t.front() != '<' || t.back() != '>') return Err(400, kErrInvalidLockToken);
    auto st = lockSystem->Unlock(Now(), std::string_view(t).substr(1, t.size() - 2));
    if (st) return Err(204);
    const auto& msg = st.error().message;
    if (msg == kErrForbidden) return Err(403, st.error());
    if (msg == kErrLocked) return Err(423, st.error());
    if (msg == kErrNoSuchLock) return Err(409, st.error());
    return Err(500, st.error());
}

namespace {

XmlPropstat ToXml(const Propstat& ps) {
    XmlPropstat x;
    x.props = ps.props;
    x.status = fmt::format("HTTP/1.1 {} {}", ps.status, StatusText(ps.status));
    if (!ps.xmlError.empty()) x.errorXML = ps.xmlError;
    x.responseDescription = ps.responseDescription;
    return x;
}

Response MakePropstatResponse(std::string_view href, const std::vector<Propstat>& pstats) {
    Response resp;
    resp.href.push_back(EscapeHrefPath(href));
    for (const auto& ps : pstats)
        resp.propstat.push_back(ToXml(ps));
    return resp;
}

// The writer's head and bytes go to the engine's streamed reply.
// Gathers the streamed reply into pieces of about 64 KiB: each piece costs a hand-over to
// the connection's thread, and one per response made large listings slow.
class PieceBuffer {
  public:
    explicit PieceBuffer(web::Context& c) : c_(c) {}
    Status Write(std::string_view bytes) {
        pending_.append(bytes);
        return pending_.size() >= kPiece ? Flush() : Status{};
    }
    Status Flush() {
        if (pending_.empty()) return {};
        auto s = c_.StreamWrite(pending_);
        pending_.clear();
        return s;
    }

  private:
    static constexpr std::size_t kPiece = 64 * 1024;
    web::Context& c_;
    std::string pending_;
};

MultistatusSink StreamSink(web::Context& c, PieceBuffer& out) {
    return MultistatusSink{.start =
                               [&c](int status, std::string_view contentType) {
                                   c.reply.SetHeader("Content-Type", std::string(contentType));
                                   (void)c.BeginStream(status);
                               },
                           .write = [&out](std::string_view bytes) { return out.Write(bytes); }};
}

QuotaFn Quota() {
    return [](const std::string& root) {
        const auto s = GetTotalDiskSpace(root);
        return std::pair<std::uint64_t, std::uint64_t>(s.total, s.free);
    };
}

}  // namespace

MethodResult Handler::HandlePropfind(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    auto info = fileSystem->Stat(*name);
    if (!info) return Err(IsNotExist(info.error()) ? 404 : 405, info.error());
    int depth = kInfiniteDepth;
    if (const auto* d = web::FindHeaderField(r.req.headers, "Depth")) {
        auto parsed = ParseDepth(*d);
        if (!parsed) return Err(400, kErrInvalidDepth);
        depth = *parsed;
    }
    PropfindReader reader;
    auto pf = ReadXmlBody(r.c, reader);
    if (!pf) return Err(pf.error().status, pf.error().message);

    PieceBuffer pieces(r.c);
    MultistatusWriter mw(StreamSink(r.c, pieces), Quota());
    const std::string root = fileSystem->GetRootDir();
    const bool atTop = r.req.path == "/";
    auto visit = [&](const std::string& entry, const FileInfo* fi,
                     const FsError* err) -> std::optional<FsError> {
        std::string reqName = entry;
        std::string label;
        if (atTop && reqName.ends_with(')')) {
            const auto open = reqName.rfind('(');
            if (open != std::string::npos && open > 0) {
                label = reqName.substr(open);
                reqName.resize(open);
            }
        }
        // Errors of the file system leave the entry out; the walk goes on.
        if (err) return std::nullopt;
        std::vector<Propstat> pstats;
        if (pf->propname) {
            auto names = Propnames(*fileSystem, reqName);
            if (!names) return std::nullopt;
            Propstat ps;
            ps.status = 200;
            for (auto& n : *names)
                ps.props.push_back(Property{n, "", ""});
            pstats.push_back(std::move(ps));
        } else {
            // The walk has looked the entry up already (links followed inside the root).
            auto got = fi ? (pf->allprop
                                 ? AllpropOfInfo(*fileSystem, reqName, *fi, r.req.path, label)
                                 : PropsOfInfo(*fileSystem, reqName, *fi, pf->prop, r.req.path, label))
                          : (pf->allprop ? Allprop(*fileSystem, reqName, {}, r.req.path, label)
                                         : Props(*fileSystem, reqName, pf->prop, r.req.path, label));
            if (!got) return std::nullopt;
            pstats = std::move(*got);
        }
        std::string href = r.prefix.empty() ? reqName : r.prefix + "/" + reqName;
        href = CleanSlashPath("/" + href);
        if (href.empty()) href = "/";
        href += label;
        if (href != "/" && fi && fi->isDir) href += "/";
        if (auto w = mw.Write(MakePropstatResponse(href, pstats), root); !w) {
            return FsError{FsErrc::Other, w.error().message};
        }
        return std::nullopt;
    };
    if (auto walked = WalkFS(*fileSystem, depth, *name, *info, visit)) return Err(500, *walked);
    if (auto closed = mw.Close(); !closed) return Err(500, closed.error());
    if (auto flushed = pieces.Flush(); !flushed) return Err(500, flushed.error());
    return Done();
}

MethodResult Handler::HandleProppatch(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return Err(404, kErrPrefixMismatch);
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    auto info = fileSystem->Stat(*name);
    if (!info) return Err(IsNotExist(info.error()) ? 404 : 405, info.error());
    ProppatchReader reader;
    auto patches = ReadXmlBody(r.c, reader);
    if (!patches) return Err(patches.error().status, patches.error().message);
    auto pstats = Patch(*fileSystem, *name, *patches);
    if (!pstats) return Err(500, pstats.error());
    // The reply is one small response: built in memory, so a failure can still answer 500.
    Response resp;
    resp.href.push_back(EscapeHrefPath(r.req.path));
    for (const auto& ps : *pstats)
        resp.propstat.push_back(ToXml(ps));
    std::string body;
    MultistatusWriter mw(MultistatusSink{.start = {},
                                         .write = [&body](std::string_view bytes) -> Status {
                                             body.append(bytes);
                                             return {};
                                         }},
                         Quota());
    if (auto w = mw.Write(resp, fileSystem->GetRootDir()); !w) return Err(500, w.error());
    if (auto closed = mw.Close(); !closed) return Err(500, closed.error());
    r.c.Data(207, "text/xml; charset=utf-8", std::move(body));
    return Done();
}

}  // namespace qvhub::webdav
