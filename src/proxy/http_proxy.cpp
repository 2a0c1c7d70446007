#include "proxy/http_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "platform/dial.h"
#include "proxy/destination.h"
#include "proxy/http_head.h"
#include "proxy/relay_io.h"

namespace qvhub::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace qvlog = core::qvlog;

struct HttpProxy::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadCap = 8192;

std::string PeerText(const tcp::socket& s) {
    error_code ec;
    const auto e = s.remote_endpoint(ec);
    return ec ? std::string("?") : fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The target is this proxy: its port, and an address of this machine.
bool IsDeadLoop(const asio::ip::address& target, std::uint16_t port, const tcp::socket& client) {
    error_code ec;
    const auto local = client.local_endpoint(ec);
    if (ec || local.port() != port) return false;
    const auto t = Unmapped(target);
    if (t == Unmapped(local.address())) return true;
    for (const auto& own : UpInterfaceAddresses())
        if (own == t) return true;
    return false;
}

asio::awaitable<void> Serve(std::shared_ptr<HttpProxy> proxy, tcp::socket socket) {
    const auto& t = proxy->timings();
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    auto& client = *owned;
    // The client's address for the log, taken once a line needs it (a syscall otherwise
    // spent on every connection).
    std::string fromText;
    const auto from = [&]() -> const std::string& {
        if (fromText.empty()) fromText = PeerText(client);
        return fromText;
    };
    const bool debug = qvlog::Enabled(qvlog::Level::Debug);
    if (debug) from();
    // The whole head within "handshake"; held weakly, as the expiry may come late.
    StepDeadline headTime(client.get_executor(), [w = std::weak_ptr<tcp::socket>(owned)] {
        if (auto s = w.lock()) {
            error_code ignored;
            s->close(ignored);
        }
    });
    headTime.Arm(t.handshake);
    HttpHeadParser parser(kHeadCap);
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHeadCap);
    std::span<const std::uint8_t> rest;
    while (!parser.Done() && !parser.Failed()) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.get(), kHeadCap), kTuple);
        if (ec) co_return;  // gone or silent: nothing to answer
        std::span<const std::uint8_t> in(buf.get(), n);
        rest = in.subspan(parser.Put(in));
    }
    headTime.Disarm();
    if (parser.Failed()) {
        qvlog::Warning("decoder error , form {}, ERR:{}", from(), parser.ErrorText());
        co_return;
    }
    const auto& r = parser.Request();
    // Per request: debug, so a busy proxy does not write two lines per request. The
    // target without user information, which may hold a password.
    qvlog::Debug("{}:{}", r.method, r.connect ? r.target : r.host + r.originTarget);
    error_code ec;
    // The header that carried the accepted login; it never reaches the origin.
    std::string_view credentials;
    if (proxy->WantsLogin()) {
        const auto auth = CheckProxyAuth(
            r, [&](std::string_view u, std::string_view p) { return proxy->Login(u, p); });
        if (auth.result != ProxyAuthResult::kOk) {
            qvlog::Warning("decoder error , form {}, ERR:{}", from(), auth.error);
            if (auth.result == ProxyAuthResult::kMissing)
                co_await WriteBounded(client, asio::buffer(kProxyChallenge), t.handshake, ec);
            else if (auth.result == ProxyAuthResult::kWrong)
                co_await WriteBounded(client, asio::buffer(kProxyRefusal), t.handshake, ec);
            co_return;
        }
        credentials = auth.header;
    }
    qvlog::Debug("use proxy : false, {}", r.host);
    const auto target = SplitHostPort(r.host);
    if (!target) {
        qvlog::Warning("connect to {} fail, ERR:address {}: missing port in address", r.host, r.host);
        co_return;
    }
    auto resolved = co_await ResolveOnce(target->host);
    if (!resolved) {
        qvlog::Warning("connect to {} fail, ERR:{}", r.host, resolved.error().message);
        co_return;
    }
    const auto ip = Unmapped(*resolved);
    if (!IsGlobalUnicast(ip) || target->port == 0) {
        qvlog::Warning("connect to {} fail, ERR:remote address error", r.host);
        co_return;
    }
    if (IsDeadLoop(ip, target->port, client)) {
        qvlog::Warning("connect to {} fail, ERR:dead loop detected , {}", r.host, r.host);
        co_return;
    }
    auto dialed = co_await platform::Dial(ip.to_string(), target->port,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(t.httpDial));
    if (!dialed) {
        qvlog::Warning("connect to {} , err:{}", r.host, dialed.error().message);
        qvlog::Warning("connect to {} fail, ERR:{}", r.host, dialed.error().message);
        co_return;
    }
    auto& remote = dialed->socket;
    // The relay's write limit covers these writes too.
    LimitWrites(client, t.write);
    LimitWrites(remote, t.write);
    if (r.connect) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(client, asio::buffer(kConnectEstablished), kTuple);
    } else {
        const auto head = ForwardHead(r, credentials);
        std::tie(ec, std::ignore) = co_await asio::async_write(remote, asio::buffer(head), kTuple);
    }
    // What followed the head in the same read: a body, or the first bytes of a tunnel.
    if (!ec && !rest.empty())
        std::tie(ec, std::ignore) =
            co_await asio::async_write(remote, asio::buffer(rest.data(), rest.size()), kTuple);
    if (ec) co_return;
    if (debug) qvlog::Debug("conn {} - {} connected [{}]", from(), PeerText(remote), r.host);
    client.set_option(tcp::no_delay(true), ec);
    remote.set_option(tcp::no_delay(true), ec);
    co_await Relay(client, remote, t.idle, t.write, proxy->clock());
    if (debug) qvlog::Debug("conn {} - {} released [{}]", from(), r.host, r.host);
}

void Spawn(const std::shared_ptr<HttpProxy>& proxy, asio::io_context& io, tcp::socket socket) {
    asio::co_spawn(io, Serve(proxy, std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            qvlog::Warning("http(s) conn handler crashed with err : {} ", x.what());
        }
    });
}

}  // namespace

HttpProxy::HttpProxy(platform::Clock& clock, ProxyTimings timings, std::string user,
                     std::string password)
    : clock_(clock), timings_(timings), user_(std::move(user)), password_(std::move(password)) {}

HttpProxy::~HttpProxy() = default;

bool HttpProxy::Login(std::string_view user, std::string_view password) const {
    // Both compared whatever the first gives, so timing tells nothing.
    const bool u = SameSecret(user, user_);
    const bool p = SameSecret(password, password_);
    return u && p;
}

Result<std::shared_ptr<HttpProxy>> HttpProxy::Start(IoPool& pool, const std::string& ip,
                                                    std::uint16_t port, std::string user,
                                                    std::string password, platform::Clock& clock,
                                                    ProxyTimings timings) {
    auto proxy = std::make_shared<HttpProxy>(clock, timings, std::move(user), std::move(password));
    auto& io = pool.Next();
    proxy->listener_ = std::make_shared<Listener>(io);
    auto& a = proxy->listener_->acceptor;
    auto bound = OpenListener(a, ip, port, true);
    if (!bound) return std::unexpected(bound.error());
    proxy->port_ = *bound;
    qvlog::Info("start http(s) proxy on {}:{}", ip, proxy->port_);
    asio::co_spawn(io,
                   AcceptLoop(a, pool,
                              [proxy](asio::io_context& on, tcp::socket socket) {
                                  Spawn(proxy, on, std::move(socket));
                              }),
                   asio::detached);
    return proxy;
}

void HttpProxy::Close() {
    if (!listener_) return;
    auto l = listener_;
    std::promise<void> done;
    auto ready = done.get_future();
    asio::post(l->acceptor.get_executor(), [l, &done] {
        error_code ec;
        l->acceptor.close(ec);
        done.set_value();
    });
    ready.wait();  // the port is free when Close answers
}

}  // namespace qvhub::proxy
