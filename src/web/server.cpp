#include "web/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/log_batch.h"
#include "platform/memory.h"
#include "web/engine.h"
#include "web/form.h"
#include "web/middleware.h"
#include "web/request_head.h"
#include "web/static_files.h"

namespace qvhub::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

using Parser = http::request_parser<http::buffer_body>;
using ReadResult = std::pair<boost::system::error_code, std::size_t>;

constexpr std::size_t kDrainLimit = 1 << 20;  // bytes read after a close so the reply arrives
constexpr std::size_t kFileChunk = 1 << 20;
constexpr std::size_t kSmallFile = 64 * 1024;

std::string_view ReasonText(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string_view("Unknown") : std::string_view(r.data(), r.size());
}

bool BodyAllowed(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

std::string PeerAddress(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::string SniffBody(std::string_view body) {
    body = body.substr(0, 512);
    const auto lead = body.find_first_not_of(" \t\r\n");
    if (lead != std::string_view::npos && body[lead] == '<') return "text/html; charset=utf-8";
    for (unsigned char ch : body)
        if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f') || ch == 0x7f)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The Date header's text, formatted once a second per thread.
const std::string& DateNow() {
    thread_local std::int64_t second = -1;
    thread_local std::string text;
    if (const auto now = UnixNow(); now != second) {
        second = now;
        text = HttpDate(now);
    }
    return text;
}

// The network thread's log records go out once the work that is ready now is done: one
// write for the requests of a round instead of one each.
template <class Executor>
void FlushLogAfterRound(const Executor& ex) {
    thread_local bool posted = false;
    if (posted) return;
    posted = true;
    asio::post(ex, [] {
        posted = false;
        core::qvlog::FlushThreadRecords();
    });
}

enum class Target { Path, Asterisk, Bad };

// Fills the plain request from the parsed header.
Target FillRequest(Request& r, const http::request_header<>& h) {
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.version = h.version();
    r.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    for (const auto& f : h)
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    std::string_view target = r.target;
    if (target == "*") {
        r.path = "*";
        return Target::Asterisk;
    }
    if (!target.starts_with('/')) {
        // Absolute form: keep the path part.
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return Target::Bad;
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    auto rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
    auto path = PercentDecode(rawPath, false);
    if (!path || path->empty() || path->find('\0') != std::string::npos) return Target::Bad;
    r.path = std::move(*path);
    r.query = ParseQuery(r.rawQuery);
    return Target::Path;
}

// Writes the reply's head into head (whose capacity a connection keeps between replies).
void FormatHeadInto(std::string& head, const Reply& reply, unsigned version, bool keepAlive,
                    std::optional<std::uint64_t> length) {
    head.clear();
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += fmt::format_int(reply.status).str();
    head += ' ';
    head += ReasonText(reply.status);
    head += "\r\nDate: ";
    head += DateNow();
    head += "\r\n";
    // Header injection guard: a value cannot end the line. One pass over each text
    // (find_first_of calls memchr once per character).
    auto lineEnd = [](char ch) { return ch == '\r' || ch == '\n'; };
    auto badName = [](char ch) { return ch == '\r' || ch == '\n' || ch == ':' || ch == ' '; };
    for (const auto& f : reply.headers) {
        if (std::any_of(f.value.begin(), f.value.end(), lineEnd) ||
            std::any_of(f.name.begin(), f.name.end(), badName))
            continue;
        head += f.name;
        head += ": ";
        head += f.value;
        head += "\r\n";
    }
    if (length) {
        head += "Content-Length: ";
        const fmt::format_int digits(*length);
        head.append(digits.data(), digits.size());
        head += "\r\n";
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (version == 10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
}

std::string FormatHead(const Reply& reply, unsigned version, bool keepAlive,
                       std::optional<std::uint64_t> length) {
    std::string head;
    head.reserve(256);
    FormatHeadInto(head, reply, version, keepAlive, length);
    return head;
}

// Connections the descriptor limit allows: a reserve stays for the service's own files,
// and each connection may hold a file open besides its socket.
std::size_t ConnectionsByDescriptors() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
    const auto soft = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(128, soft / 8);
    return soft > reserve + 32 ? (soft - reserve) / 2 : 16;
}

}  // namespace

struct Server::Impl {
    explicit Impl(ServerOptions o) : opts(std::move(o)), workers(opts.workers) {
        if (opts.tempDir.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            opts.tempDir = tmp && *tmp ? tmp : "/tmp";
        }
        unsigned n = opts.ioThreads;
        if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>());
            work.push_back(asio::make_work_guard(*contexts.back()));
        }
    }

    // The context that the next accepted connection lives on.
    asio::io_context& NextContext() {
        return *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }

    ServerOptions opts;
    // One io context per network thread: a connection stays on one thread, so its
    // handlers never run concurrently and need no strand.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextContext{0};
    asio::thread_pool workers;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::vector<std::shared_ptr<ssl::context>> tlsContexts;
    std::function<void(const std::string&, const Error&)> onListenerError;
    std::mutex stateMutex;  // guards threads and stopped
    bool stopped = false;
    std::atomic<bool> stopping{false};  // read without the lock by waiting handlers
    std::atomic<std::size_t> openConnections{0};

    // Kept-alive connections waiting for their next request, oldest first, each with the
    // way to close it: at the connection cap they make room for new clients. idleMutex
    // guards idle and idleSeq.
    std::mutex idleMutex;
    std::map<std::uint64_t, std::function<void()>> idle;
    std::uint64_t idleSeq = 0;
    std::uint64_t AddIdle(std::function<void()> close) {
        std::lock_guard lock(idleMutex);
        idle.emplace(++idleSeq, std::move(close));
        return idleSeq;
    }
    void RemoveIdle(std::uint64_t id) {
        std::lock_guard lock(idleMutex);
        idle.erase(id);
    }
    bool CloseOldestIdle() {
        std::function<void()> close;
        {
            std::lock_guard lock(idleMutex);
            if (idle.empty()) return false;
            close = std::move(idle.begin()->second);
            idle.erase(idle.begin());
        }
        close();
        return true;
    }

    // Streamed bodies per client address: a slow client holds at most a few handler
    // threads. streamShareMutex guards streamShares.
    std::mutex streamShareMutex;
    std::unordered_map<std::string, unsigned> streamShares;
    unsigned StreamShareCap() const { return std::max(2u, opts.workers / 8); }
    bool TakeStreamShare(const std::string& client) {
        std::lock_guard lock(streamShareMutex);
        auto& n = streamShares[client];
        if (n >= StreamShareCap()) return false;
        ++n;
        return true;
    }
    void GiveStreamShare(const std::string& client) {
        std::lock_guard lock(streamShareMutex);
        if (auto it = streamShares.find(client); it != streamShares.end() && --it->second == 0)
            streamShares.erase(it);
    }

    // The configured cap, or the one the descriptor limit gives, read at every accept
    // (one system call; the limit may change while the service runs).
    std::size_t ConnectionCap() const {
        return opts.maxConnections ? opts.maxConnections : ConnectionsByDescriptors();
    }
    std::promise<void> stoppedPromise;
    std::shared_future<void> stoppedFuture = stoppedPromise.get_future().share();

    asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, ListenerOptions lo,
                                 std::shared_ptr<ssl::context> tls, std::string label);
};

namespace {

// The body of a request that has none.
class EmptyBody : public BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

// A body read whole by the network thread before its handler ran.
class MemoryBody : public BodyReader {
  public:
    explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
        const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
        if (n > 0) std::memcpy(buf.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Holds one of a client's streamed-body shares while its handler runs.
class StreamShare {
  public:
    StreamShare(Server::Impl& impl, std::string client)
        : impl_(&impl), client_(std::move(client)) {}
    StreamShare(const StreamShare&) = delete;
    StreamShare& operator=(const StreamShare&) = delete;
    ~StreamShare() { impl_->GiveStreamShare(client_); }

  private:
    Server::Impl* impl_;
    std::string client_;
};

// Requests that moved this much make the allocator hand its free memory back.
constexpr std::uint64_t kTrimAfter = 4 << 20;

// The writer of a handler run on a network thread: a streamed reply would wait for the
// thread that runs it.
class RefusingWriter : public ReplyWriter {
  public:
    Status Begin(const Reply&, std::optional<std::uint64_t>) override {
        return Fail("stream: handler runs on a network thread");
    }
    Status Write(std::string_view) override {
        return Fail("stream: handler runs on a network thread");
    }
};

// One of each per thread: sharing them between threads would make every request touch
// the same reference count.
const std::shared_ptr<BodyReader>& NoBody() {
    thread_local const std::shared_ptr<BodyReader> body = std::make_shared<EmptyBody>();
    return body;
}

const std::shared_ptr<ReplyWriter>& InlineWriter() {
    thread_local const std::shared_ptr<ReplyWriter> writer = std::make_shared<RefusingWriter>();
    return writer;
}

// One connection: the request loop on the connection's own network thread.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  public:
    using Clock = std::chrono::steady_clock;

    Connection(Server::Impl& impl, Stream stream, std::shared_ptr<const Engine> engine, bool tls,
               tcp::endpoint peer)
        : impl_(impl),
          stream_(std::move(stream)),
          engine_(std::move(engine)),
          tls_(tls),
          peer_(peer),
          peerAddress_(PeerAddress(peer)),
          timer_(stream_.get_executor()),
          idleTimer_(stream_.get_executor()),
          limits_{impl.opts.requestLineLimit, impl.opts.fieldLimit, impl.opts.headerLimit,
                  impl.opts.chunkLineLimit} {
        impl_.openConnections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() { impl_.openConnections.fetch_sub(1, std::memory_order_relaxed); }

    // Static and taking the owner by value: the frame keeps the connection alive from
    // the moment the coroutine is made, before it first runs.
    static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
        // Whatever a request throws ends this connection only.
        bool failed = false;
        try {
            const bool ready = co_await self->Handshake();
            if (ready) {
                while (co_await self->ServeOne()) {
                }
            }
        } catch (const std::exception& e) {
            core::qvlog::Error("web connection from {} ended: {}", self->peerAddress_,
                               e.what());
            failed = true;
        } catch (...) {
            core::qvlog::Error("web connection from {} ended by an unknown exception",
                               self->peerAddress_);
            failed = true;
        }
        if (failed) {
            beast::error_code ec;
            self->Lowest().socket().close(ec);
            co_return;
        }
        co_await self->Close();
    }

    asio::awaitable<bool> Handshake() {
        // A new connection has the header time-out for its handshake and first header.
        Lowest().expires_after(impl_.opts.headerTimeout);
        if constexpr (kTls) {
            auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
            co_return !ec;
        } else {
            co_return true;
        }
    }

    // Reads body bytes for a handler thread; runs on the connection's thread. With a
    // deadline (the drain), no wait goes past it.
    asio::awaitable<ReadResult> ReadBody(std::span<char> buf,
                                         std::optional<Clock::time_point> deadline = {}) {
        if (!parser_ || parser_->is_done() || broken_) co_return ReadResult{beast::error_code{}, 0};
        if (expectContinue_) {
            expectContinue_ = false;
            if (replied_) co_return ReadResult{beast::error_code{}, 0};
            Lowest().expires_after(impl_.opts.ioTimeout);
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), kTuple);
            if (ec) {
                broken_ = true;
                co_return ReadResult{ec, 0};
            }
        }
        const auto& opts = impl_.opts;
        for (;;) {
            std::size_t got = 0;
            beast::error_code ec;
            if (buffer_.size() > 0) {
                auto& body = parser_->get().body();
                body.data = buf.data();
                body.size = buf.size();
                std::size_t used = 0;
                try {
                    used = parser_->put(buffer_.data(), ec);
                } catch (const std::exception&) {
                    // A trailer field the header store refuses.
                    ec = http::error::bad_field;
                }
                buffer_.consume(used);
                got = buf.size() - body.size;
                if (got > 0 || parser_->is_done()) co_return ReadResult{beast::error_code{}, got};
                if (ec == http::error::need_more) {
                    const auto rest = BufferView();
                    const std::size_t budget =
                        opts.headerLimit > headSize_ ? opts.headerLimit - headSize_ : 0;
                    if (CheckChunkedRest(rest, budget, limits_) != 0) {
                        broken_ = true;
                        co_return ReadResult{http::error::bad_chunk, 0};
                    }
                } else if (ec && ec != http::error::need_buffer) {
                    broken_ = true;
                    co_return ReadResult{ec, 0};
                } else if (used > 0) {
                    continue;
                }
            }
            // The client must keep up a minimum rate: each byte earns time to wait.
            auto allowed = std::chrono::duration_cast<Clock::duration>(opts.headerTimeout) +
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(double(bodyReceived_) /
                                                             double(std::max<std::size_t>(
                                                                 opts.minBodyRate, 1)))) -
                           bodyWaited_;
            allowed = std::min<Clock::duration>(allowed, opts.ioTimeout);
            const auto start = Clock::now();
            if (deadline) allowed = std::min<Clock::duration>(allowed, *deadline - start);
            if (allowed <= Clock::duration::zero()) {
                broken_ = true;
                co_return ReadResult{beast::error::timeout, 0};
            }
            Lowest().expires_after(allowed);
            auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), kTuple);
            buffer_.commit(n);
            bodyWaited_ += Clock::now() - start;
            bodyReceived_ += n;
            if (rec) {
                broken_ = true;
                co_return ReadResult{rec, 0};
            }
        }
    }

    // As ReadBody, then also what has arrived already, without waiting: each hop of a
    // handler thread brings back as much as is there (large uploads make few hops).
    asio::awaitable<ReadResult> ReadBodyReady(std::span<char> buf) {
        if (pendingBodyError_) {
            const auto ec = std::exchange(pendingBodyError_, {});
            co_return ReadResult{ec, 0};
        }
        auto [ec, got] = co_await ReadBody(buf);
        while (!ec && got > 0 && got < buf.size() && BodyBytesReady()) {
            auto [more, n] = co_await ReadBody(buf.subspan(got));
            if (more) {
                pendingBodyError_ = more;  // the bytes so far first, the error next time
                break;
            }
            if (n == 0) break;
            got += n;
        }
        co_return ReadResult{ec, got};
    }

    auto Executor() { return stream_.get_executor(); }
    bool Stopping() const { return impl_.stopping.load(); }

  private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
    static constexpr std::size_t kReadSize = 64 * 1024;  // body reads: few syscalls per MiB

    auto& Lowest() { return beast::get_lowest_layer(stream_); }

    // Body bytes that a read would find without waiting: in our buffer or, without TLS
    // (whose records may need more than has arrived), in the socket.
    bool BodyBytesReady() {
        if (!parser_ || parser_->is_done() || broken_) return false;
        if (buffer_.size() > 0) return true;
        if constexpr (kTls) {
            return false;
        } else {
            beast::error_code ec;
            return Lowest().socket().available(ec) > 0 && !ec;
        }
    }

    std::string_view BufferView() const {
        const auto d = buffer_.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    // The handler side of the body: each read hops to the connection's thread and waits.
    class Body : public BodyReader {
      public:
        explicit Body(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
        Result<std::size_t> Read(std::span<char> buf) override {
            if (buf.empty()) return std::size_t(0);
            auto fut = asio::co_spawn(
                conn_->Executor(), [c = conn_, buf]() { return c->ReadBodyReady(buf); },
                asio::use_future);
            // The network threads end with Stop; a handler waiting for them must not.
            while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
                if (conn_->Stopping()) return Fail("read body: server stopped");
            auto [ec, n] = fut.get();
            if (ec) {
                if (n > 0) return n;
                if (ec == http::error::partial_message || ec == asio::error::eof)
                    return Fail("unexpected EOF");
                return Fail("read body: {}", ec.message());
            }
            return n;
        }

      private:
        std::shared_ptr<Connection> conn_;
    };

    // The handler side of a streamed reply: each call hops to the connection's thread
    // and waits until the bytes are on their way, which is the back-pressure.
    class Out : public ReplyWriter {
      public:
        explicit Out(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
        Status Begin(const Reply& reply, std::optional<std::uint64_t> length) override {
            Reply head;
            head.status = reply.status;
            head.headers = reply.headers;
            return Await([c = conn_, head = std::move(head), length]() mutable {
                return c->StartStream(std::move(head), length);
            });
        }
        Status Write(std::string_view bytes) override {
            return Await([c = conn_, bytes]() { return c->WriteStreamPiece(bytes); });
        }

      private:
        template <class Fn>
        Status Await(Fn fn) {
            auto fut = asio::co_spawn(conn_->Executor(), std::move(fn), asio::use_future);
            while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
                if (conn_->Stopping()) return Fail("write reply: server stopped");
            if (!fut.get()) return Fail("write reply: connection lost");
            return {};
        }
        std::shared_ptr<Connection> conn_;
    };

    // A streamed reply of the current request, kept on the connection's thread.
    struct StreamOut {
        bool begun = false;
        bool broken = false;  // a write failed or went past the announced length
        bool chunked = false;
        bool noBody = false;  // HEAD, or a status without a body
        bool keepAlive = false;
        std::optional<std::uint64_t> remaining;  // announced length still to send
    };

    asio::awaitable<bool> StartStream(Reply reply, std::optional<std::uint64_t> length) {
        if (out_.begun || !parser_) co_return false;
        out_.begun = true;
        replied_ = true;
        const auto& header = parser_->get();
        bool keepAlive = header.keep_alive() && !broken_;
        if (auto conn = reply.FindHeader("Connection"); conn && beast::iequals(*conn, "close"))
            keepAlive = false;
        if (!parser_->is_done()) {
            // The same rules as for a reply made in memory.
            if (expectContinue_) keepAlive = false;
            if (parser_->content_length() && *parser_->content_length() > impl_.opts.drainLimit)
                keepAlive = false;
        }
        reply.DelHeader("Connection");
        reply.DelHeader("Content-Length");
        reply.DelHeader("Transfer-Encoding");
        std::optional<std::uint64_t> announced;
        out_.noBody = requestIsHead_ || !BodyAllowed(reply.status);
        if (BodyAllowed(reply.status)) announced = length;
        if (!out_.noBody) {
            if (length) {
                out_.remaining = *length;
            } else if (header.version() >= 11) {
                out_.chunked = true;
                reply.SetHeader("Transfer-Encoding", "chunked");
            } else {
                keepAlive = false;  // the close ends the body
            }
        }
        out_.keepAlive = keepAlive;
        const std::string head = FormatHead(reply, header.version(), keepAlive, announced);
        const std::string_view none;
        const bool ok = co_await WriteChunked(head, none);
        if (!ok) out_.broken = true;
        co_return ok;
    }

    asio::awaitable<bool> WriteStreamPiece(std::string_view bytes) {
        if (!out_.begun || out_.broken) co_return false;
        if (out_.noBody || bytes.empty()) co_return true;
        if (out_.remaining) {
            if (bytes.size() > *out_.remaining) {
                out_.broken = true;
                co_return false;
            }
            *out_.remaining -= bytes.size();
        }
        char size[24];
        const int sizeLen =
            out_.chunked ? std::snprintf(size, sizeof size, "%zx\r\n", bytes.size()) : 0;
        std::array<asio::const_buffer, 3> bufs{
            asio::buffer(size, static_cast<std::size_t>(sizeLen)), asio::buffer(bytes),
            asio::buffer("\r\n", out_.chunked ? 2 : 0)};
        Lowest().expires_after(impl_.opts.ioTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
        Lowest().expires_never();
        if (ec) out_.broken = true;
        co_return !ec;
    }

    // Ends a streamed reply after its handler returned; false when the connection must
    // close (a cut body is only recognisable by the close).
    asio::awaitable<bool> FinishStream(Context& c) {
        bool ok = out_.begun && !out_.broken && !c.StreamFailed();
        const std::string tail = c.TakeStreamTail();
        if (ok && !tail.empty()) ok = co_await WriteStreamPiece(tail);
        if (ok && out_.chunked) {
            static constexpr std::string_view last = "0\r\n\r\n";
            Lowest().expires_after(impl_.opts.ioTimeout);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(last), kTuple);
            Lowest().expires_never();
            ok = !ec;
        }
        if (ok && out_.remaining && *out_.remaining > 0) ok = false;
        co_return ok && out_.keepAlive;
    }

    // Reads the head into buffer_ within the limits; 0 when it is complete, -1 to close
    // quietly, else the status to answer before closing.
    asio::awaitable<int> ReadHead() {
        const auto& opts = impl_.opts;
        if (buffer_.size() == 0 && !firstRequest_) {
            // Idle keep-alive: wait for the first byte without holding a thread. The idle
            // limit has a timer of its own that is armed once per limit at most, not for
            // every request.
            Lowest().expires_never();
            idleSince_ = Clock::now();
            idle_ = true;
            WatchIdle();
            const auto idleId = impl_.AddIdle(
                [weak = this->weak_from_this(), ex = stream_.get_executor()] {
                    asio::post(ex, [weak] {
                        if (auto self = weak.lock(); self && self->idle_) self->Lowest().close();
                    });
                });
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kTuple);
            impl_.RemoveIdle(idleId);
            idle_ = false;
            if (ec) co_return -1;
            buffer_.commit(n);
        }
        // The first request's time-out runs from the accept; a later one's from its
        // first byte, armed only when the head did not come whole.
        bool armed = firstRequest_;
        firstRequest_ = false;
        HeadGuard guard(limits_);
        bool started = false;  // the request line has begun
        std::size_t skipped = 0;
        for (;;) {
            if (!started) {
                // Empty lines before a request line are skipped.
                const auto blank = LeadingEmptyLines(BufferView());
                buffer_.consume(blank);
                skipped += blank;
                if (skipped > opts.requestLineLimit) co_return 400;
                started = buffer_.size() > 0;
            }
            if (const int status = guard.Scan(BufferView())) co_return status;
            if (guard.Complete()) break;
            if (!armed) {
                Lowest().expires_after(opts.headerTimeout);
                armed = true;
            }
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kTuple);
            if (ec) co_return -1;
            buffer_.commit(n);
        }
        if (armed) Lowest().expires_never();
        headSize_ = guard.Size();
        co_return 0;
    }

    // Ends the connection once it has waited idle for the idle time-out; while it serves,
    // the other time-outs apply and the watch lapses until the next idle wait.
    void WatchIdle() {
        if (idleWatched_) return;
        idleWatched_ = true;
        idleTimer_.expires_at(idleSince_ + impl_.opts.idleTimeout);
        idleTimer_.async_wait([weak = this->weak_from_this()](const beast::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self->idleWatched_ = false;
            if (ec || !self->idle_) return;
            if (Clock::now() >= self->idleSince_ + self->impl_.opts.idleTimeout)
                self->Lowest().close();  // as a read time-out does
            else
                self->WatchIdle();  // idle again since, with a later end
        });
    }

    // Serves one request; false when the connection should close.
    asio::awaitable<bool> ServeOne() {
        const auto& opts = impl_.opts;
        const int headStatus = co_await ReadHead();
        if (headStatus < 0) co_return false;
        if (headStatus > 0) {
            co_await WriteSimple(headStatus);
            co_return false;
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(opts.headerLimit + 4, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(boost::none);
        replied_ = false;
        bodyWaited_ = {};
        bodyReceived_ = 0;
        beast::error_code ec;
        try {
            buffer_.consume(parser_->put(buffer_.data(), ec));
        } catch (const std::length_error&) {
            // A field the header store refuses; the guard should have stopped it first.
            ec = http::error::header_limit;
        }
        if (!ec && !parser_->is_header_done()) ec = http::error::bad_method;
        if (ec) {
            if (ec == http::error::header_limit)
                co_await WriteSimple(431);
            else
                co_await WriteSimple(400);
            co_return false;
        }
        auto& header = parser_->get();
        // A body framed by anything but chunked would run as the next request.
        if (auto te = header.find(http::field::transfer_encoding); te != header.end()) {
            std::string codings;
            for (const auto& f : header)
                if (f.name() == http::field::transfer_encoding) {
                    if (!codings.empty()) codings += ',';
                    codings += std::string_view(f.value());
                }
            int status = CheckTransferEncoding(codings);
            if (status == 0 && !parser_->chunked()) status = 400;
            if (status != 0) {
                co_await WriteSimple(status);
                co_return false;
            }
        }
        if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
            co_await WriteSimple(400);
            co_return false;
        }
        expectContinue_ = header.version() >= 11 &&
                          beast::iequals(header[http::field::expect], "100-continue") &&
                          !parser_->is_done();
        broken_ = false;
        pendingBodyError_ = {};

        const bool noBody = parser_->is_done();
        Request req;
        const auto filled = FillRequest(req, header.base());
        if (filled == Target::Bad || (filled == Target::Asterisk && req.method != "OPTIONS")) {
            co_await WriteSimple(400);
            co_return false;
        }
        req.scheme = tls_ ? "https" : "http";
        req.remoteAddr = peerAddress_;
        req.remotePort = peer_.port();
        if (auto len = parser_->content_length()) req.contentLength = *len;
        bool keepAlive = header.keep_alive();
        const bool isHead = req.method == "HEAD";
        requestIsHead_ = isHead;
        const bool asterisk = filled == Target::Asterisk;
        // Static files, in-memory pages and handlers marked as never blocking run here,
        // with no hop to a worker.
        const bool inlineRun = asterisk || (noBody && engine_->NonBlocking(req));

        // A request without a body, or run here, shares the thread's reader or writer
        // instead of making its own.
        std::shared_ptr<ReplyWriter> out;
        if (inlineRun)
            out = InlineWriter();
        else
            out = std::make_shared<Out>(this->shared_from_this());
        out_ = {};
        Context c(*engine_, NoBody(),
                  opts.tempDirNow ? opts.tempDirNow() : opts.tempDir.native(), std::move(out));
        c.request = std::move(req);
        // A body reaches a handler thread only as the route allows: small ones are read
        // here first, large ones stream once the request is admitted, within its client's
        // share of the handler threads.
        std::optional<StreamShare> share;
        Handler refusal;
        if (!noBody) {
            BodyPlan plan;
            if (!asterisk) plan = engine_->PlanBody(c);
            if (plan.kind == BodyPlan::Refused) {
                // Answered here, and the body is never read: no handler thread is taken.
                refusal = std::move(plan.refusal);
            } else if (plan.kind == BodyPlan::Stream) {
                const int status = co_await WaitStreamShare();
                if (status != 0) {
                    co_await WriteSimple(status);
                    co_return false;
                }
                share.emplace(impl_, peerAddress_);
                c.ReplaceBody(std::make_shared<Body>(this->shared_from_this()));
            } else {
                std::string whole;
                const int status = co_await ReadWholeBody(engine_->SmallBodyLimit(), whole);
                if (status < 0) co_return false;
                if (status > 0) {
                    co_await WriteSimple(status);
                    co_return false;
                }
                c.ReplaceBody(std::make_shared<MemoryBody>(std::move(whole)));
            }
        }

        auto runHandler = [&c, asterisk, &refusal]() {
            try {
                if (asterisk)
                    c.engine().ServeAsterisk(c);
                else if (refusal)
                    c.engine().ServeRefusal(c, refusal);
                else
                    c.engine().Serve(c);
            } catch (const std::exception& e) {
                core::qvlog::Error("request {} {:?} failed: {}", c.request.method,
                                   LoggedTarget(c.request), e.what());
                c.reply = Reply{};
                c.reply.status = 500;
                c.FailStream();
            } catch (...) {
                c.reply = Reply{};
                c.reply.status = 500;
                c.FailStream();
            }
        };
        bool onWorker = !inlineRun && !refusal;
        if (refusal) keepAlive = false;  // the body stays unread
        if (inlineRun || refusal) {
            c.MarkNetworkThread();
            runHandler();
            FlushLogAfterRound(stream_.get_executor());
            if (c.HandedOver()) {
                c.RestartOnWorker(std::make_shared<Out>(this->shared_from_this()));
                onWorker = true;
            }
        }
        if (onWorker) {
            auto workerExecutor = impl_.workers.get_executor();
            auto handled = asio::co_spawn(
                workerExecutor,
                [&runHandler]() -> asio::awaitable<void> {
                    runHandler();
                    co_return;
                },
                use_awaitable);
            co_await std::move(handled);
        }

        if (c.Streaming()) {
            expectContinue_ = false;
            replied_ = true;
            if (!co_await FinishStream(c)) co_return false;
            if (!parser_->is_done() && !co_await Drain()) co_return false;
            co_return true;
        }
        Reply& reply = c.reply;
        replied_ = true;
        if (broken_) keepAlive = false;
        if (auto conn = reply.FindHeader("Connection"); conn && beast::iequals(*conn, "close"))
            keepAlive = false;
        reply.DelHeader("Connection");
        reply.DelHeader("Content-Length");
        if (!parser_->is_done() && keepAlive) {
            // A client waiting for "100 Continue" may send its body or the next request:
            // the connection cannot tell, so it ends. A long unread body ends it too.
            if (expectContinue_) keepAlive = false;
            if (parser_->content_length() && *parser_->content_length() > opts.drainLimit)
                keepAlive = false;
        }
        expectContinue_ = false;
        if (!reply.written && reply.status == 404 && reply.body.empty() && !reply.file)
            c.String(404, "404 page not found\n");
        if (BodyAllowed(reply.status) && !reply.FindHeader("Content-Type") && (!reply.body.empty()))
            reply.SetHeader("Content-Type", SniffBody(reply.body));

        std::optional<std::uint64_t> length;
        if (BodyAllowed(reply.status)) length = reply.file ? reply.file->length : reply.body.size();
        const bool sendBody = !isHead && BodyAllowed(reply.status);
        FormatHeadInto(head_, reply, c.request.version, keepAlive, length);
        if (!co_await WriteReply(head_, reply, sendBody)) co_return false;
        if (bodyReceived_ > kTrimAfter || reply.body.size() > kTrimAfter) {
            // Large requests leave free memory in the allocator's arenas; give it back.
            c.reply.body = {};
            platform::ReturnFreeMemory();
        }
        if (reply.pauseAfter.count() > 0) {
            asio::steady_timer pause(stream_.get_executor(), reply.pauseAfter);
            co_await pause.async_wait(kTuple);
        }
        if (!keepAlive) co_return false;
        if (!parser_->is_done() && !co_await Drain()) co_return false;
        co_return true;
    }

    // Reads a small body whole into out: 0; 413 past the limit (a body announced so is
    // never asked for); 400 for bad chunk framing; -1 when the client went away or was
    // too slow (the stream's time-out has closed the socket then).
    asio::awaitable<int> ReadWholeBody(std::size_t limit, std::string& out) {
        if (auto len = parser_->content_length(); len && *len > limit) co_return 413;
        std::array<char, 16 * 1024> chunk;
        while (!parser_->is_done()) {
            auto [ec, n] = co_await ReadBody(chunk);
            if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
                ec == http::error::bad_field || ec == http::error::header_limit)
                co_return 400;
            if (ec || (n == 0 && !parser_->is_done())) co_return -1;
            if (out.size() + n > limit) co_return 413;
            out.append(chunk.data(), n);
        }
        co_return 0;
    }

    // Waits, holding no thread, until the client has a streamed-body share free; 503 when
    // none came free within the io time-out.
    asio::awaitable<int> WaitStreamShare() {
        asio::steady_timer wait(stream_.get_executor());
        const auto until = Clock::now() + impl_.opts.ioTimeout;
        while (!impl_.TakeStreamShare(peerAddress_)) {
            if (Clock::now() >= until || Stopping()) co_return 503;
            wait.expires_after(std::chrono::milliseconds(50));
            co_await wait.async_wait(kTuple);
        }
        co_return 0;
    }

    // Skips a body the handler left unread, within the drain limits.
    asio::awaitable<bool> Drain() {
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        const auto deadline = Clock::now() + impl_.opts.drainTimeout;
        while (!parser_->is_done()) {
            auto [ec, n] = co_await ReadBody(scratch, deadline);
            if (ec || (n == 0 && !parser_->is_done())) co_return false;
            total += n;
            if (total > impl_.opts.drainLimit) co_return false;
        }
        co_return true;
    }

    asio::awaitable<bool> WriteChunked(std::string_view head, std::string_view body) {
        // Head and a first piece in one write; the rest in pieces, each with its own
        // time-out so a long body only ends when the peer stops taking data.
        std::size_t first = std::min(body.size(), kFileChunk);
        if constexpr (!kTls) {
            // A reply that the socket takes at once needs no write time-out.
            if (first == body.size()) {
                auto& sock = stream_.socket();
                beast::error_code wec;
                // Asio asks the kernel again on every call; it remembers the mode.
                if (!sock.non_blocking()) sock.non_blocking(true, wec);
                std::array<asio::const_buffer, 2> now{asio::buffer(head), asio::buffer(body)};
                const std::size_t n = wec ? 0 : sock.write_some(now, wec);
                if (!wec && n == head.size() + body.size()) co_return true;
                if (wec && wec != asio::error::would_block && wec != asio::error::try_again)
                    co_return false;
                if (n < head.size()) {
                    head.remove_prefix(n);
                } else {
                    body.remove_prefix(n - head.size());
                    head = {};
                }
                first = body.size();
            }
        }
        Lowest().expires_after(impl_.opts.ioTimeout);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                               asio::buffer(body.data(), first)};
        auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
        if (ec) co_return false;
        body.remove_prefix(first);
        while (!body.empty()) {
            const std::size_t piece = std::min(body.size(), kFileChunk);
            Lowest().expires_after(impl_.opts.ioTimeout);
            auto [ec2, n2] =
                co_await asio::async_write(stream_, asio::buffer(body.data(), piece), kTuple);
            if (ec2) co_return false;
            body.remove_prefix(piece);
        }
        Lowest().expires_never();
        co_return true;
    }

    asio::awaitable<bool> WriteReply(const std::string& head, const Reply& reply, bool sendBody) {
        // Arguments are plain views: temporaries inside co_await expressions are unsafe
        // with this compiler.
        const std::string_view none;
        const std::string_view body = sendBody ? std::string_view(reply.body) : none;
        if (!sendBody || !reply.file) {
            const bool ok = co_await WriteChunked(head, body);
            co_return ok;
        }
        if (reply.file->length <= kSmallFile) {
            // A small file goes out with the header in one write.
            std::string bytes(reply.file->length, '\0');
            const ssize_t n = ::pread(*reply.file->fd, bytes.data(), bytes.size(),
                                      static_cast<off_t>(reply.file->offset));
            if (n != static_cast<ssize_t>(bytes.size())) co_return false;
            const bool ok = co_await WriteChunked(head, bytes);
            co_return ok;
        }
        const bool headOk = co_await WriteChunked(head, none);
        if (!headOk) co_return false;
        const int fd = *reply.file->fd;
        std::uint64_t offset = reply.file->offset;
        std::uint64_t remaining = reply.file->length;
        if constexpr (!kTls) {
            auto& sock = stream_.socket();
            if (!sock.non_blocking()) sock.non_blocking(true);
            while (remaining > 0) {
                off_t off = static_cast<off_t>(offset);
                const std::size_t want = std::min<std::uint64_t>(remaining, 16 * kFileChunk);
                const ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
                if (n > 0) {
                    offset += static_cast<std::uint64_t>(n);
                    remaining -= static_cast<std::uint64_t>(n);
                    continue;
                }
                if (n == 0) co_return false;  // the file shrank under us
                if (errno == EINTR) continue;
                if (errno != EAGAIN) co_return false;
                timer_.expires_after(impl_.opts.ioTimeout);
                auto writable = sock.async_wait(tcp::socket::wait_write, kTuple);
                auto expired = timer_.async_wait(kTuple);
                auto either = std::move(writable) || std::move(expired);
                auto which = co_await std::move(either);
                if (which.index() == 1) co_return false;
                if (std::get<0>(std::get<0>(which))) co_return false;
            }
        } else {
            std::vector<char> chunk(kFileChunk);
            while (remaining > 0) {
                const std::size_t want = std::min<std::uint64_t>(remaining, chunk.size());
                const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    co_return false;
                }
                Lowest().expires_after(impl_.opts.ioTimeout);
                auto [ec, w] = co_await asio::async_write(
                    stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kTuple);
                if (ec) co_return false;
                offset += static_cast<std::uint64_t>(n);
                remaining -= static_cast<std::uint64_t>(n);
            }
            Lowest().expires_never();
        }
        co_return true;
    }

    asio::awaitable<void> WriteSimple(int status) {
        Reply r;
        r.status = status;
        r.SetHeader("Content-Type", "text/plain; charset=utf-8");
        r.body = fmt::format("{} {}", status, ReasonText(status));
        const auto head = FormatHead(r, 11, false, r.body.size());
        co_await WriteChunked(head, r.body);
    }

    asio::awaitable<void> Close() {
        if constexpr (kTls) {
            Lowest().expires_after(std::chrono::seconds(5));
            co_await stream_.async_shutdown(kTuple);
        }
        beast::error_code ec;
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        if constexpr (!kTls) {
            // Read what the peer still sends for a moment, so that closing with unread
            // data does not reset the connection before the peer has read our reply.
            Lowest().expires_after(std::chrono::seconds(2));
            std::size_t skipped = 0;
            std::array<char, 16 * 1024> scratch;
            while (!ec && skipped < kDrainLimit) {
                auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
                ec = rec;
                skipped += n;
            }
        }
        Lowest().close();
    }

    Server::Impl& impl_;
    Stream stream_;
    std::shared_ptr<const Engine> engine_;
    bool tls_;
    tcp::endpoint peer_;
    std::string peerAddress_;  // the text of peer_'s address, made once
    asio::steady_timer timer_;
    asio::steady_timer idleTimer_;
    Clock::time_point idleSince_{};
    bool idle_ = false;         // waiting for the next request of a kept-alive connection
    bool idleWatched_ = false;  // idleTimer_ has a wait pending
    beast::flat_buffer buffer_;
    std::string head_;  // the head of the reply being written, kept for its capacity
    RequestLimits limits_;
    std::optional<Parser> parser_;
    std::size_t headSize_ = 0;
    bool firstRequest_ = true;
    bool expectContinue_ = false;
    bool broken_ = false;
    beast::error_code pendingBodyError_;  // of a read after bytes that were handed out
    bool replied_ = false;  // the final reply of the current request is decided
    bool requestIsHead_ = false;
    StreamOut out_;
    Clock::duration bodyWaited_{};
    std::uint64_t bodyReceived_ = 0;
};

bool TransientAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec.value() == EMFILE || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

asio::awaitable<void> Server::Impl::Accept(std::shared_ptr<tcp::acceptor> acceptor,
                                           ListenerOptions lo, std::shared_ptr<ssl::context> tls,
                                           std::string label) {
    asio::steady_timer backoff(acceptor->get_executor());
    while (true) {
        if (openConnections.load(std::memory_order_relaxed) >= ConnectionCap()) {
            // Full: the longest idle kept-alive connection makes room; without one, new
            // clients wait in the backlog while the descriptors held in reserve keep the
            // service's own files and the open connections working.
            CloseOldestIdle();
            backoff.expires_after(std::chrono::milliseconds(20));
            co_await backoff.async_wait(kTuple);
            if (stopping.load()) co_return;
            continue;
        }
        auto& target = NextContext();
        auto [ec, sock] = co_await acceptor->async_accept(target, kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            if (TransientAcceptError(ec)) {
                // Out of descriptors and the like: wait a little and go on.
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(kTuple);
                continue;
            }
            if (onListenerError) onListenerError(label, Error{ec.message()});
            co_return;
        }
        try {
            beast::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            const auto peer = sock.remote_endpoint(ignored);
            if (tls) {
                using Tls = beast::ssl_stream<beast::tcp_stream>;
                auto conn = std::make_shared<Connection<Tls>>(
                    *this, Tls(beast::tcp_stream(std::move(sock)), *tls), lo.engine, true, peer);
                asio::co_spawn(conn->Executor(), Connection<Tls>::Run(conn), asio::detached);
            } else {
                auto conn = std::make_shared<Connection<beast::tcp_stream>>(
                    *this, beast::tcp_stream(std::move(sock)), lo.engine, false, peer);
                asio::co_spawn(conn->Executor(), Connection<beast::tcp_stream>::Run(conn),
                               asio::detached);
            }
        } catch (const std::exception& e) {
            // Out of memory and the like: this client is dropped, the listener goes on.
            core::qvlog::Error("web listener {}: {}", label, e.what());
        }
    }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    Stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->stateMutex);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    impl_->workers.join();
}

Result<std::uint16_t> Server::Listen(const ListenerOptions& lo) {
    if (!lo.engine) return Fail("listen: no engine");
    std::shared_ptr<ssl::context> tls;
    if (lo.tls) {
        tls = std::make_shared<ssl::context>(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        beast::error_code ec;
        tls->use_certificate_chain_file(lo.certFile.string(), ec);
        if (ec) return Fail("open {}: {}", lo.certFile.string(), ec.message());
        tls->use_private_key_file(lo.keyFile.string(), ssl::context::pem, ec);
        if (ec) return Fail("open {}: {}", lo.keyFile.string(), ec.message());
    }
    beast::error_code ec;
    auto& acceptContext = *impl_->contexts.front();
    auto acceptor = std::make_shared<tcp::acceptor>(acceptContext);
    tcp::endpoint ep;
    if (lo.address.empty()) {
        ep = tcp::endpoint(tcp::v6(), lo.port);
        acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            // No IPv6 on this host: all IPv4 interfaces.
            acceptor = std::make_shared<tcp::acceptor>(acceptContext);
            ep = tcp::endpoint(tcp::v4(), lo.port);
            ec = {};
            acceptor->open(ep.protocol(), ec);
        }
    } else {
        auto addr = asio::ip::make_address(lo.address, ec);
        if (ec) return Fail("listen tcp {}:{}: {}", lo.address, lo.port, ec.message());
        ep = tcp::endpoint(addr, lo.port);
        acceptor->open(ep.protocol(), ec);
    }
    const std::string label = fmt::format("{}:{}", lo.address, lo.port);
    if (ec) return Fail("listen tcp {}: {}", label, ec.message());
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) return Fail("listen tcp {}: bind: {}", label, ec.message());
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen tcp {}: {}", label, ec.message());
    const auto port = acceptor->local_endpoint().port();
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->acceptors.push_back(acceptor);
        if (tls) impl_->tlsContexts.push_back(tls);
    }
    asio::co_spawn(acceptContext, impl_->Accept(acceptor, lo, tls, label), asio::detached);
    return port;
}

void Server::OnListenerError(std::function<void(const std::string&, const Error&)> cb) {
    impl_->onListenerError = std::move(cb);
}

void Server::Start() {
    std::lock_guard lock(impl_->stateMutex);
    if (!impl_->threads.empty() || impl_->stopped) return;
    for (auto& ctx : impl_->contexts)
        impl_->threads.emplace_back([c = ctx.get()] {
            // Request lines of handlers run here wait for the end of a round of work.
            core::qvlog::BatchThreadRecords(true);
            // The last guard: what escapes a handler of the context is logged and the
            // thread serves on.
            for (;;) {
                try {
                    c->run();
                    core::qvlog::BatchThreadRecords(false);
                    return;
                } catch (const std::exception& e) {
                    core::qvlog::Error("web network thread: {}", e.what());
                } catch (...) {
                    core::qvlog::Error("web network thread: unknown exception");
                }
            }
        });
}

void Server::Wait() {
    impl_->stoppedFuture.wait();
}

void Server::Stop() {
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->stopping = true;
    impl_->work.clear();
    for (auto& ctx : impl_->contexts)
        ctx->stop();
    impl_->workers.stop();
    impl_->stoppedPromise.set_value();
}

}  // namespace qvhub::web
