#include "web/server.h"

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
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "web/engine.h"
#include "web/form.h"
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

constexpr std::size_t kDrainLimit = 1 << 20;  // unread body bytes skipped to keep a connection
constexpr std::size_t kFileChunk = 1 << 20;
constexpr std::size_t kSmallFile = 64 * 1024;

std::string ReasonText(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string("Unknown") : std::string(r);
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

// Fills the plain request from the parsed header; false for a target that cannot be a path.
bool FillRequest(Request& r, const http::request_header<>& h) {
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.version = h.version();
    std::string_view target = r.target;
    if (!target.starts_with('/')) {
        // Absolute form: keep the path part.
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return target == "*";
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    auto rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
    auto path = PercentDecode(rawPath, false);
    if (!path || path->find('\0') != std::string::npos) return false;
    r.path = std::move(*path);
    r.query = ParseQuery(r.rawQuery);
    for (const auto& f : h)
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    return true;
}

std::string FormatHead(const Reply& reply, unsigned version, bool keepAlive,
                       std::optional<std::uint64_t> length) {
    std::string head;
    head.reserve(256);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(reply.status);
    head += ' ';
    head += ReasonText(reply.status);
    head += "\r\nDate: ";
    head += DateNow();
    head += "\r\n";
    for (const auto& f : reply.headers) {
        // Header injection guard: a value cannot end the line.
        if (f.value.find_first_of("\r\n") != std::string::npos ||
            f.name.find_first_of("\r\n: ") != std::string::npos)
            continue;
        head += f.name;
        head += ": ";
        head += f.value;
        head += "\r\n";
    }
    if (length) {
        head += "Content-Length: ";
        head += std::to_string(*length);
        head += "\r\n";
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (version == 10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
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
    std::promise<void> stoppedPromise;
    std::shared_future<void> stoppedFuture = stoppedPromise.get_future().share();

    asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, ListenerOptions lo,
                                 std::shared_ptr<ssl::context> tls, std::string label);
};

namespace {

// One connection: the request loop on the connection's own network thread.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  public:
    Connection(Server::Impl& impl, Stream stream, std::shared_ptr<const Engine> engine, bool tls,
               tcp::endpoint peer)
        : impl_(impl),
          stream_(std::move(stream)),
          engine_(std::move(engine)),
          tls_(tls),
          peer_(peer),
          timer_(stream_.get_executor()) {}

    // Static and taking the owner by value: the frame keeps the connection alive from
    // the moment the coroutine is made, before it first runs.
    static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
        const bool ready = co_await self->Handshake();
        if (ready) {
            while (co_await self->ServeOne()) {
            }
        }
        co_await self->Close();
    }

    asio::awaitable<bool> Handshake() {
        if constexpr (kTls) {
            Lowest().expires_after(impl_.opts.headerTimeout);
            auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
            co_return !ec;
        } else {
            co_return true;
        }
    }

    // Reads body bytes for a handler thread; runs on the connection's thread.
    asio::awaitable<ReadResult> ReadBody(std::span<char> buf) {
        if (!parser_ || parser_->is_done() || broken_) co_return ReadResult{beast::error_code{}, 0};
        if (expectContinue_) {
            expectContinue_ = false;
            Lowest().expires_after(impl_.opts.ioTimeout);
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), kTuple);
            if (ec) {
                broken_ = true;
                co_return ReadResult{ec, 0};
            }
        }
        std::size_t got = 0;
        while (got == 0 && !parser_->is_done()) {
            auto& body = parser_->get().body();
            body.data = buf.data();
            body.size = buf.size();
            Lowest().expires_after(impl_.opts.ioTimeout);
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
            got = buf.size() - body.size;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                broken_ = true;
                co_return ReadResult{ec, got};
            }
        }
        co_return ReadResult{beast::error_code{}, got};
    }

    auto Executor() { return stream_.get_executor(); }
    bool Stopping() const { return impl_.stopping.load(); }

  private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    auto& Lowest() { return beast::get_lowest_layer(stream_); }

    // The handler side of the body: each read hops to the connection's thread and waits.
    class Body : public BodyReader {
      public:
        Body(std::shared_ptr<Connection> conn, bool empty)
            : conn_(std::move(conn)), empty_(empty) {}
        Result<std::size_t> Read(std::span<char> buf) override {
            if (buf.empty() || empty_) return std::size_t(0);
            auto fut = asio::co_spawn(
                conn_->Executor(), [c = conn_, buf]() { return c->ReadBody(buf); },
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
        bool empty_;  // no body: nothing to wait for, also on the network thread
    };

    // Serves one request; false when the connection should close.
    asio::awaitable<bool> ServeOne() {
        const auto& opts = impl_.opts;
        if (buffer_.size() == 0) {
            // Idle keep-alive: wait for the first byte without holding a thread.
            Lowest().expires_after(opts.idleTimeout);
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kTuple);
            if (ec) co_return false;
            buffer_.commit(n);
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(opts.headerLimit));
        parser_->body_limit(boost::none);
        // Most headers arrive whole with the first read: parse them without arming the
        // header time-out.
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (!ec && !parser_->is_header_done()) {
            Lowest().expires_after(opts.headerTimeout);
            auto [rec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
            ec = rec;
            Lowest().expires_never();
        }
        if (ec) {
            if (ec == http::error::header_limit)
                co_await WriteSimple(431, "431 Request Header Fields Too Large");
            else if (ec != beast::error::timeout && ec != asio::error::eof &&
                     ec != http::error::end_of_stream && ec != asio::error::connection_reset &&
                     ec != asio::error::operation_aborted)
                co_await WriteSimple(400, "400 Bad Request");
            co_return false;
        }
        auto& header = parser_->get();
        expectContinue_ = header.version() >= 11 &&
                          beast::iequals(header[http::field::expect], "100-continue") &&
                          !parser_->is_done();
        broken_ = false;

        const bool noBody = parser_->is_done();
        auto body = std::make_shared<Body>(this->shared_from_this(), noBody);
        Context c(*engine_, body, opts.tempDir);
        Request& req = c.request;
        if (!FillRequest(req, header.base())) {
            co_await WriteSimple(400, "400 Bad Request");
            co_return false;
        }
        req.scheme = tls_ ? "https" : "http";
        req.remoteAddr = PeerAddress(peer_);
        req.remotePort = peer_.port();
        if (auto len = parser_->content_length()) req.contentLength = *len;
        bool keepAlive = header.keep_alive();
        const bool isHead = req.method == "HEAD";

        auto runHandler = [&c]() -> asio::awaitable<void> {
            try {
                c.engine().Serve(c);
            } catch (const std::exception& e) {
                core::qvlog::Error("request {} {:?} failed: {}", c.request.method, c.request.path,
                                   e.what());
                c.reply = Reply{};
                c.reply.status = 500;
            } catch (...) {
                c.reply = Reply{};
                c.reply.status = 500;
            }
            co_return;
        };
        if (noBody && engine_->NonBlocking(req)) {
            // Static files and in-memory pages: no hop to a worker.
            auto inlineRun = runHandler();
            co_await std::move(inlineRun);
        } else {
            auto workerExecutor = impl_.workers.get_executor();
            auto handled = asio::co_spawn(workerExecutor, std::move(runHandler), use_awaitable);
            co_await std::move(handled);
        }

        Reply& reply = c.reply;
        if (broken_) keepAlive = false;
        if (auto conn = reply.FindHeader("Connection"); conn && beast::iequals(*conn, "close"))
            keepAlive = false;
        reply.DelHeader("Connection");
        reply.DelHeader("Content-Length");
        // A body the handler left unread is skipped when short, else the connection ends.
        if (!parser_->is_done() && keepAlive) {
            if (parser_->content_length() && *parser_->content_length() > kDrainLimit)
                keepAlive = false;
        }
        if (!reply.written && reply.status == 404 && reply.body.empty() && !reply.file)
            c.String(404, "404 page not found\n");
        if (BodyAllowed(reply.status) && !reply.FindHeader("Content-Type") && (!reply.body.empty()))
            reply.SetHeader("Content-Type", SniffBody(reply.body));

        std::optional<std::uint64_t> length;
        if (BodyAllowed(reply.status)) length = reply.file ? reply.file->length : reply.body.size();
        const bool sendBody = !isHead && BodyAllowed(reply.status);
        const std::string head = FormatHead(reply, req.version, keepAlive, length);
        if (!co_await WriteReply(head, reply, sendBody)) co_return false;
        if (reply.pauseAfter.count() > 0) {
            asio::steady_timer pause(stream_.get_executor(), reply.pauseAfter);
            co_await pause.async_wait(kTuple);
        }
        if (!keepAlive) co_return false;
        if (!parser_->is_done() && !co_await Drain()) co_return false;
        co_return true;
    }

    asio::awaitable<bool> Drain() {
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        while (!parser_->is_done()) {
            auto [ec, n] = co_await ReadBody(scratch);
            if (ec || (n == 0 && !parser_->is_done())) co_return false;
            total += n;
            if (total > kDrainLimit) co_return false;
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

    asio::awaitable<void> WriteSimple(int status, std::string_view text) {
        Reply r;
        r.status = status;
        r.SetHeader("Content-Type", "text/plain; charset=utf-8");
        r.body = std::string(text);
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
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    bool expectContinue_ = false;
    bool broken_ = false;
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
        impl_->threads.emplace_back([c = ctx.get()] { c->run(); });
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
