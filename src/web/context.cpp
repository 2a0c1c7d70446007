#include "web/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "web/engine.h"
#include "web/form.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace qvhub::web {
namespace {

constexpr std::size_t kMaxFormBytes = 10 << 20;  // url-encoded bodies and multipart values
// Streamed bodies go to the connection in pieces of this size: few hops per reply, and
// a bounded buffer per request.
constexpr std::size_t kStreamPiece = 64 * 1024;

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("write upload: {}", std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

const std::string* FindField(const Fields& fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

const std::string* FindHeaderField(const Fields& fields, std::string_view name) {
    for (const auto& f : fields)
        if (EqualsNoCase(f.name, name)) return &f.value;
    return nullptr;
}

const UploadedFile* MultipartForm::File(std::string_view field) const {
    for (const auto& f : files)
        if (f.field == field) return &f;
    return nullptr;
}

std::string Request::Header(std::string_view name) const {
    const auto* v = FindHeaderField(headers, name);
    return v ? *v : std::string();
}

std::string Request::Query(std::string_view key) const {
    const auto* v = FindField(query, key);
    return v ? *v : std::string();
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
    const auto* v = FindField(query, key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::string Request::Param(std::string_view name) const {
    const auto* v = FindField(params, name);
    return v ? *v : std::string();
}

void Request::SetParam(std::string_view name, std::string value) {
    for (auto& f : params)
        if (f.name == name) {
            f.value = std::move(value);
            return;
        }
    params.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
    for (const auto& h : headers) {
        if (!EqualsNoCase(h.name, "Cookie")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            auto value = pair.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

void Reply::SetHeader(std::string_view name, std::string value) {
    DelHeader(name);
    headers.push_back({std::string(name), std::move(value)});
}

void Reply::AddHeader(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
}

void Reply::DelHeader(std::string_view name) {
    std::erase_if(headers, [&](const Field& f) { return EqualsNoCase(f.name, name); });
}

const std::string* Reply::FindHeader(std::string_view name) const {
    return FindHeaderField(headers, name);
}

std::optional<std::string> Session::Get(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    return std::nullopt;
}

void Session::Set(std::string_view key, std::string value) {
    for (auto& [k, v] : values_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    values_.emplace_back(std::string(key), std::move(value));
}

void Session::Delete(std::string_view key) {
    std::erase_if(values_, [&](const auto& kv) { return kv.first == key; });
}

void Session::Clear() {
    values_.clear();
}

void Session::Save() {
    if (!store_ || !ctx_) return;
    auto& headers = ctx_->reply.headers;
    const std::string prefix = store_->Name() + "=";
    std::erase_if(headers, [&](const Field& f) {
        return EqualsNoCase(f.name, "Set-Cookie") && f.value.starts_with(prefix);
    });
    ctx_->reply.AddHeader("Set-Cookie", store_->SetCookie(values_, UnixNow()));
}

Context::Context(const Engine& engine, std::shared_ptr<BodyReader> body, std::string tempDir,
                 std::shared_ptr<ReplyWriter> writer)
    : engine_(&engine),
      body_(std::move(body)),
      tempDir_(std::move(tempDir)),
      writer_(std::move(writer)) {
    // Room for the headers a usual reply carries, so they are not moved while it grows.
    reply.headers.reserve(8);
}

Context::~Context() {
    if (multipart_) {
        std::error_code ec;
        for (const auto& f : multipart_->files)
            std::filesystem::remove(f.path, ec);
    }
}

void Context::RestartOnWorker(std::shared_ptr<ReplyWriter> writer) {
    writer_ = std::move(writer);
    reply = Reply{};
    request.params.clear();
    keys_.clear();
    onNetworkThread_ = handOver_ = false;
}

void Context::RunChain(const std::vector<Handler>* chain) {
    struct Restore {
        Context* c;
        const std::vector<Handler>* chain;
        std::size_t index;
        ~Restore() {
            c->chain_ = chain;
            c->index_ = index;
        }
    } restore{this, chain_, index_};
    chain_ = chain;
    index_ = std::size_t(-1);
    Next();
}

void Context::Next() {
    if (!chain_) return;
    ++index_;
    while (index_ < chain_->size()) {
        (*chain_)[index_](*this);
        ++index_;
    }
}

Result<std::string> Context::ReadBody(std::size_t limit) {
    std::string out;
    char buf[64 * 1024];
    while (true) {
        auto n = body_->Read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        if (out.size() + *n > limit) return Fail("http: request body too large");
        out.append(buf, *n);
    }
}

const Fields& Context::PostFields() {
    if (postForm_) return *postForm_;
    postForm_.emplace();
    const auto type = MediaType(request.Header("Content-Type"));
    if (type == "application/x-www-form-urlencoded") {
        if (auto body = ReadBody(kMaxFormBytes)) *postForm_ = ParseQuery(*body);
    } else if (type == "multipart/form-data") {
        if (auto m = Multipart()) *postForm_ = (*m)->values;
    }
    return *postForm_;
}

std::string Context::PostForm(std::string_view key) {
    const auto* v = FindField(PostFields(), key);
    return v ? *v : std::string();
}

std::optional<std::string> Context::PostFormValue(std::string_view key) {
    const auto* v = FindField(PostFields(), key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::string Context::FormValue(std::string_view key) {
    if (const auto* v = FindField(PostFields(), key)) return *v;
    return request.Query(key);
}

Result<MultipartForm*> Context::Multipart() {
    if (multipartError_) return std::unexpected(*multipartError_);
    if (multipart_) return &*multipart_;
    const auto contentType = request.Header("Content-Type");
    if (MediaType(contentType) != "multipart/form-data")
        return Fail("request Content-Type isn't multipart/form-data");
    auto boundary = HeaderParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return Fail("no multipart boundary param in Content-Type");
    multipart_.emplace();
    MultipartForm& form = *multipart_;

    struct Part {
        bool isFile = false;
        std::string name;
        std::string value;
        int fd = -1;
        UploadedFile file;
    } part;
    std::size_t valueBytes = 0;
    auto closePart = [&part] {
        if (part.fd >= 0) ::close(part.fd);
        part.fd = -1;
    };

    MultipartParser parser(
        *boundary,
        {.partBegin = [&](const Fields& headers) -> qvhub::Status {
             part = Part{};
             const auto* disp = FindHeaderField(headers, "Content-Disposition");
             if (!disp) return {};
             part.name = HeaderParam(*disp, "name").value_or("");
             auto fileName = HeaderParam(*disp, "filename");
             if (!fileName) return {};
             part.isFile = true;
             std::error_code ec;
             std::filesystem::create_directories(tempDir_, ec);
             std::string pattern = (std::filesystem::path(tempDir_) / "multipart-XXXXXX").string();
             part.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
             if (part.fd < 0) return Fail("open upload file: {}", std::strerror(errno));
             const auto* type = FindHeaderField(headers, "Content-Type");
             part.file = {part.name, *fileName, type ? *type : std::string(), pattern, 0};
             // Listed at once so that the file goes away even when the body breaks off.
             form.files.push_back(part.file);
             return {};
         },
         .partData = [&](std::string_view data) -> qvhub::Status {
             if (part.isFile) {
                 part.file.size += data.size();
                 return WriteAll(part.fd, data);
             }
             valueBytes += data.size();
             if (valueBytes > kMaxFormBytes) return Fail("multipart: message too large");
             part.value.append(data);
             return {};
         },
         .partEnd = [&]() -> qvhub::Status {
             if (part.isFile) {
                 closePart();
                 form.files.back().size = part.file.size;
             } else if (!part.name.empty()) {
                 form.values.push_back({part.name, std::move(part.value)});
             }
             return {};
         }});

    std::string buf(256 * 1024, '\0');
    qvhub::Status status;
    while (status) {
        auto n = body_->Read(buf);
        if (!n) {
            status = std::unexpected(n.error());
            break;
        }
        if (*n == 0) {
            status = parser.Finish();
            break;
        }
        status = parser.Feed(std::string_view(buf.data(), *n));
    }
    closePart();
    if (!status) {
        // The body is consumed: a later call must not see the part read so far as a form.
        multipartError_ = status.error();
        return std::unexpected(status.error());
    }
    return &form;
}

Session& Context::CookieSession() {
    return session_;
}

void Context::AttachSessions(const SessionStore* store) {
    if (sessionLoaded_ && session_.store_ == store) return;
    session_.ctx_ = this;
    session_.store_ = store;
    session_.values_.clear();
    sessionLoaded_ = true;
    if (auto cookie = request.Cookie(store->Name()))
        if (auto values = store->Decode(*cookie, UnixNow())) session_.values_ = std::move(*values);
}

void Context::Status(int status) {
    reply.status = status;
    reply.written = true;
}

void Context::Json(int status, const nlohmann::ordered_json& value) {
    Data(status, "application/json; charset=utf-8",
         value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::Html(int status, std::string_view templateName, const nlohmann::ordered_json& data) {
    const TemplateSet* set = engine_->Templates();
    if (!set) throw std::runtime_error("html: no templates loaded");
    // Every page may carry its data to its scripts as one JSON island.
    Result<std::string> text = [&] {
        if (!data.is_object() || data.contains("pageData")) return set->Render(templateName, data);
        // The menu's P2P slots carry their tokens: the server-rendered menu shows names
        // only, and no page script needs them.
        nlohmann::ordered_json island = data;
        island.erase("P2PMappings");
        nlohmann::ordered_json withIsland = data;
        withIsland["pageData"] = PageDataIsland(island);
        return set->Render(templateName, withIsland);
    }();
    if (!text) throw std::runtime_error(text.error().message);
    Data(status, "text/html; charset=utf-8", std::move(*text));
}

void Context::Data(int status, std::string_view contentType, std::string bytes) {
    reply.status = status;
    if (!contentType.empty()) reply.SetHeader("Content-Type", std::string(contentType));
    reply.file.reset();
    reply.body = std::move(bytes);
    reply.written = true;
}

void Context::String(int status, std::string text) {
    Data(status, "text/plain; charset=utf-8", std::move(text));
}

void Context::Redirect(int status, std::string_view location) {
    reply.status = status;
    reply.SetHeader("Location", std::string(location));
    reply.body.clear();
    reply.file.reset();
    reply.written = true;
}

void Context::File(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        String(404, "404 page not found\n");
        return;
    }
    std::shared_ptr<const int> owned(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    ServeFileDescriptor(*this, path.filename().string(), st.st_mtime, std::move(owned),
                        static_cast<std::uint64_t>(st.st_size));
}

qvhub::Status Context::BeginStream(int status, std::optional<std::uint64_t> length) {
    if (streaming_) return Fail("stream: reply already begun");
    reply.status = status;
    reply.body.clear();
    reply.file.reset();
    reply.written = true;
    streaming_ = true;
    if (!writer_) return {};
    if (auto st = writer_->Begin(reply, length); !st) {
        streamFailed_ = true;
        return st;
    }
    return {};
}

qvhub::Status Context::StreamWrite(std::string_view bytes) {
    if (!streaming_) return Fail("stream: reply not begun");
    if (streamFailed_) return Fail("stream: reply broken");
    if (!writer_) {
        reply.body.append(bytes);
        return {};
    }
    if (streamBuffer_.size() + bytes.size() < kStreamPiece) {
        streamBuffer_.append(bytes);
        return {};
    }
    qvhub::Status st;
    if (!streamBuffer_.empty()) {
        // Fill the buffer up to one piece; a large rest goes out without a copy.
        const std::size_t take = std::min(bytes.size(), kStreamPiece - streamBuffer_.size());
        streamBuffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        st = writer_->Write(streamBuffer_);
        streamBuffer_.clear();
    }
    if (st && bytes.size() >= kStreamPiece)
        st = writer_->Write(bytes);
    else if (st)
        streamBuffer_.assign(bytes);
    if (!st) streamFailed_ = true;
    return st;
}

void Context::Set(std::string key, std::string value) {
    for (auto& f : keys_)
        if (f.name == key) {
            f.value = std::move(value);
            return;
        }
    keys_.push_back({std::move(key), std::move(value)});
}

std::optional<std::string> Context::Get(std::string_view key) const {
    const auto* v = FindField(keys_, key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace qvhub::web
