#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

// What a request handler sees: a plain request, a reply to fill, and the helpers to read
// forms and bodies and to answer JSON, pages, bytes and files. No network library shows.
namespace qvhub::web {

class Context;
class Engine;
class SessionStore;
using Handler = std::function<void(Context&)>;

struct Field {
    std::string name;
    std::string value;
};
using Fields = std::vector<Field>;

// First value of a name in a list of fields (case-sensitive), or nullptr.
const std::string* FindField(const Fields& fields, std::string_view name);
// The same with ASCII case folded, as header names compare.
const std::string* FindHeaderField(const Fields& fields, std::string_view name);

// Pulls the request body piece by piece; the engine feeds it from the connection.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    // Up to buf.size() bytes; 0 once the body has ended.
    virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

struct UploadedFile {
    std::string field;
    std::string fileName;
    std::string contentType;
    std::filesystem::path path;  // temporary file, removed when the request ends
    std::uint64_t size = 0;
};

struct MultipartForm {
    Fields values;
    std::vector<UploadedFile> files;

    const std::string* Value(std::string_view name) const { return FindField(values, name); }
    const UploadedFile* File(std::string_view field) const;
};

struct Request {
    std::string method;  // any token: GET, PROPFIND, GETSPACE, ...
    std::string target;  // as received
    std::string path;    // percent-decoded; a handler may change it and dispatch again
    std::string rawQuery;
    Fields query;  // decoded query parameters in order
    Fields headers;
    Fields params;           // route parameters ("t", "filepath", ...)
    std::string scheme;      // "http" or "https", as the listener serves
    std::string remoteAddr;  // the peer's IP address text ("127.0.0.1", "::1")
    std::uint16_t remotePort = 0;
    unsigned version = 11;
    std::optional<std::uint64_t> contentLength;  // empty for chunked or no body

    std::string Header(std::string_view name) const;
    std::string Host() const { return Header("Host"); }
    std::string Query(std::string_view key) const;
    std::optional<std::string> QueryValue(std::string_view key) const;
    std::string Param(std::string_view name) const;
    void SetParam(std::string_view name, std::string value);
    std::optional<std::string> Cookie(std::string_view name) const;
};

// A byte range of an open file to send as the body.
struct FileBody {
    std::shared_ptr<const int> fd;  // closes itself
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Reply {
    int status = 200;
    Fields headers;
    std::string body;
    std::optional<FileBody> file;
    bool written = false;  // a handler answered
    // A pause after the reply is on the wire, before the connection reads its next
    // request; it holds no worker.
    std::chrono::milliseconds pauseAfter{0};

    void SetHeader(std::string_view name, std::string value);  // replaces
    void AddHeader(std::string name, std::string value);
    void DelHeader(std::string_view name);
    const std::string* FindHeader(std::string_view name) const;
};

// Where a streamed reply goes; the engine gives one to each request it serves.
class ReplyWriter {
  public:
    virtual ~ReplyWriter() = default;
    // Sends the head: the reply's status and headers as they stand, with Content-Length
    // when the length is known, else the body is chunked (HTTP/1.0: ended by the close).
    virtual Status Begin(const Reply& reply, std::optional<std::uint64_t> length) = 0;
    // Sends body bytes; returns once the connection has taken them, so a slow client
    // slows the handler down instead of filling memory.
    virtual Status Write(std::string_view bytes) = 0;
};

class Session {
  public:
    std::optional<std::string> Get(std::string_view key) const;
    void Set(std::string_view key, std::string value);
    void Delete(std::string_view key);
    void Clear();
    // Puts the session into the reply's cookie; without it changes are dropped.
    void Save();

  private:
    friend class Context;
    Context* ctx_ = nullptr;
    const SessionStore* store_ = nullptr;
    std::vector<std::pair<std::string, std::string>> values_;
};

class Context {
  public:
    // The temporary folder as text: a path object's copy per request costs more.
    Context(const Engine& engine, std::shared_ptr<BodyReader> body, std::string tempDir,
            std::shared_ptr<ReplyWriter> writer = nullptr);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Request request;
    Reply reply;

    const Engine& engine() const { return *engine_; }

    // Middleware: run the rest of the chain; Abort stops it after the current member.
    void Next();
    void Abort() { index_ = kAborted; }
    bool IsAborted() const { return index_ >= kAborted; }

    // The body, unread part. ReadBody refuses bodies longer than limit.
    BodyReader& Body() { return *body_; }
    // The engine's choice of reader, made once the route is known.
    void ReplaceBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }
    Result<std::string> ReadBody(std::size_t limit);

    // url-encoded or multipart body fields; the first call reads the body.
    std::string PostForm(std::string_view key);
    std::optional<std::string> PostFormValue(std::string_view key);
    // Body field first, then query parameter.
    std::string FormValue(std::string_view key);
    const Fields& PostFields();
    // The multipart body, file parts written to temporary files as they stream in.
    Result<MultipartForm*> Multipart();

    // The cookie session; empty and unsaveable on routes without the session middleware.
    Session& CookieSession();
    void AttachSessions(const SessionStore* store);

    // Replies. Html renders a named template of the engine's set with the JSON values.
    void Status(int status);
    void Json(int status, const nlohmann::ordered_json& value);
    void Html(int status, std::string_view templateName, const nlohmann::ordered_json& data);
    void Data(int status, std::string_view contentType, std::string bytes);
    void String(int status, std::string text);
    void Redirect(int status, std::string_view location);
    // A file with Content-Type by extension, Last-Modified, Range and conditional requests;
    // 404 when it cannot be opened.
    void File(const std::filesystem::path& path);

    // A reply whose body the handler produces piece by piece. BeginStream sends the
    // head now (status and the headers set so far; later header changes are lost);
    // StreamWrite buffers small pieces and blocks while the client is slower than the
    // handler. An error means the client is gone: stop producing. The engine ends the
    // body when the handler returns. FailStream (or an exception) after the head ends
    // the reply by closing the connection, so the client sees it cut. Without an engine
    // writer (tests), the body collects in reply.body.
    qvhub::Status BeginStream(int status, std::optional<std::uint64_t> length = {});
    qvhub::Status StreamWrite(std::string_view bytes);
    void FailStream() { streamFailed_ = true; }
    bool Streaming() const { return streaming_; }
    bool StreamFailed() const { return streamFailed_; }
    // The bytes still buffered; the engine sends them after the handler returned.
    std::string TakeStreamTail() { return std::exchange(streamBuffer_, {}); }

    // A handler run on a network thread that finds it would have to wait (a file look-up
    // that is not cached) hands the request over before it replies: the engine runs the
    // request again from the start on a worker.
    void HandOver() { handOver_ = true; }
    bool HandedOver() const { return handOver_; }
    bool OnNetworkThread() const { return onNetworkThread_; }
    // Used by the engine: the run on a network thread, then the fresh start on a worker.
    void MarkNetworkThread() { onNetworkThread_ = true; }
    void RestartOnWorker(std::shared_ptr<ReplyWriter> writer);

    // Per-request values shared along the chain.
    void Set(std::string key, std::string value);
    std::optional<std::string> Get(std::string_view key) const;

    // Used by the engine to run a route's chain.
    void RunChain(const std::vector<Handler>* chain);

  private:
    static constexpr std::size_t kAborted = std::size_t(1) << 40;
    const Engine* engine_;
    std::shared_ptr<BodyReader> body_;
    std::string tempDir_;
    const std::vector<Handler>* chain_ = nullptr;
    std::size_t index_ = 0;
    std::optional<Fields> postForm_;
    std::optional<MultipartForm> multipart_;
    std::optional<Error> multipartError_;  // a failed parse stays failed
    Session session_;
    bool sessionLoaded_ = false;
    Fields keys_;
    std::shared_ptr<ReplyWriter> writer_;
    std::string streamBuffer_;
    bool streaming_ = false;
    bool streamFailed_ = false;
    bool onNetworkThread_ = false;
    bool handOver_ = false;
};

}  // namespace qvhub::web
