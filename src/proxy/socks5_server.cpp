#include "proxy/socks5_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>
#include <vector>

#include "core/log.h"
#include "platform/dial.h"
#include "proxy/destination.h"
#include "proxy/relay_io.h"
#include "proxy/socks5_wire.h"
#include "proxy/udp_exchanges.h"

namespace qvhub::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
namespace qvlog = core::qvlog;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDatagramMax = 65535;
constexpr std::size_t kExchangeCap = 4096;

asio::ip::address ToAddress(const Socks5Address& a) {
    if (a.atyp == kAtypV4) return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    return asio::ip::address_v6(a.ip);
}

// Keys and peers of the dual-stack relay socket are IPv6 (IPv4 mapped).
udp::endpoint Mapped(const udp::endpoint& e) {
    const auto a = e.address();
    if (a.is_v4()) return {asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), e.port()};
    return e;
}

std::string HostText(const Socks5Address& a) {
    return a.atyp == kAtypName ? a.name : ToAddress(a).to_string();
}
}  // namespace

struct Socks5Server::Conn {
    explicit Conn(tcp::socket s) : client(std::move(s)) {}
    tcp::socket client;
    std::optional<StepDeadline> deadline;  // each negotiation step: read or reply
    std::optional<tcp::socket> remote;
    std::optional<udp::socket> relay;
    void CloseAll() {
        error_code ec;
        client.close(ec);
        if (remote) remote->close(ec);
        if (relay) relay->close(ec);
    }
};

struct Socks5Server::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

namespace {

using Conn = Socks5Server::Conn;

asio::awaitable<bool> Reply(Conn& c, std::span<const std::uint8_t> bytes, const ProxyTimings& t) {
    c.deadline->Arm(t.handshake);
    auto [ec, n] = co_await asio::async_write(c.client, asio::buffer(bytes.data(), bytes.size()), kTuple);
    c.deadline->Disarm();
    co_return !ec;
}

asio::awaitable<void> FailReply(Conn& c, Socks5Rep rep, const ProxyTimings& t) {
    const auto r = Socks5FailureReply(rep);
    co_await Reply(c, r, t);
}

// The association lasts as long as its control connection.
asio::awaitable<void> Keep(std::shared_ptr<Conn> conn) {
    std::uint8_t byte;
    for (;;) {
        auto [e, n] = co_await conn->client.async_read_some(asio::buffer(&byte, 1), kTuple);
        if (e) break;
    }
    conn->CloseAll();
}

asio::awaitable<void> RelayDatagrams(std::shared_ptr<Socks5Server> srv, std::shared_ptr<Conn> conn,
                                std::optional<udp::endpoint> client, asio::ip::address peerIp) {
    const auto& t = srv->timings();
    auto& clock = srv->clock();
    auto& sock = *conn->relay;
    UdpExchanges<udp::endpoint> exchanges(t.udpExchange, kExchangeCap);
    std::vector<std::uint8_t> buf(kDatagramMax);
    std::vector<std::uint8_t> out;
    asio::steady_timer idle(sock.get_executor());
    for (;;) {
        udp::endpoint from;
        idle.expires_after(t.idle);
        auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, kTuple) ||
                           idle.async_wait(kTuple));
        if (r.index() == 1) break;
        auto [e, n] = std::get<0>(r);
        if (e) break;
        from = Mapped(from);
        const auto now = clock.Steady();
        const bool fromClient = client ? from == *client : from.address() == peerIp;
        if (fromClient) {
            if (!client) client = from;
            auto h = ParseSocks5UdpHeader(std::span(buf.data(), n));
            if (!h) break;
            asio::ip::address dst;
            if (h->dst.atyp == kAtypName) {
                auto resolved = co_await ResolveOnce(h->dst.name);
                if (!resolved) break;
                dst = *resolved;
            } else {
                dst = ToAddress(h->dst);
            }
            // Loopback and the other local ranges stay out of reach of every datagram.
            if (!IsGlobalUnicast(dst) || h->dst.port == 0) continue;
            const auto key = Mapped(udp::endpoint(dst, h->dst.port));
            const auto use = exchanges.Sent(key, std::span(buf.data(), h->size), now);
            if (use == UdpExchanges<udp::endpoint>::Use::kFull) continue;
            if (use == UdpExchanges<udp::endpoint>::Use::kNew)
                qvlog::Debug("(udp) proxy to:{}:{}", HostText(h->dst), h->dst.port);
            error_code se;
            sock.send_to(asio::buffer(buf.data() + h->size, n - h->size), key, 0, se);
            if (se && se != asio::error::would_block) break;
            continue;
        }
        if (!client) continue;
        const auto* header = exchanges.Reply(from, now);
        if (!header) continue;
        out.assign(header->begin(), header->end());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        error_code se;
        sock.send_to(asio::buffer(out), *client, 0, se);
        if (se && se != asio::error::would_block) break;
    }
    conn->CloseAll();
}


asio::awaitable<void> Associate(std::shared_ptr<Socks5Server> server, std::shared_ptr<Conn> c,
                                Socks5Address requested) {
    const auto& t = server->timings();
    error_code ec;
    c->relay.emplace(c->client.get_executor());
    auto& relay = *c->relay;
    relay.open(udp::v6(), ec);
    if (!ec) relay.set_option(asio::ip::v6_only(false), ec);
    if (!ec) relay.bind({udp::v6(), 0}, ec);
    if (ec) co_return co_await FailReply(*c, Socks5Rep::kGeneralFailure, t);
    const auto local = c->client.local_endpoint(ec);
    const auto peer = c->client.remote_endpoint(ec);
    if (ec) co_return;
    const auto bound = Unmapped(local.address());
    std::vector<std::uint8_t> reply;
    if (bound.is_v4()) {
        const auto b = bound.to_v4().to_bytes();
        reply = Socks5SuccessReply(b, relay.local_endpoint(ec).port());
    } else {
        const auto b = bound.to_v6().to_bytes();
        reply = Socks5SuccessReply(b, relay.local_endpoint(ec).port());
    }
    if (!co_await Reply(*c, reply, t)) co_return;

    std::optional<udp::endpoint> client;
    if (requested.atyp != kAtypName && requested.port != 0 && IsGlobalUnicast(ToAddress(requested)))
        client = Mapped(udp::endpoint(ToAddress(requested), requested.port));
    const auto peerIp = Mapped(udp::endpoint(peer.address(), 0)).address();

    co_await (Keep(c) && RelayDatagrams(server, c, client, peerIp));
}

asio::awaitable<void> Connect(std::shared_ptr<Socks5Server> server, std::shared_ptr<Conn> c,
                              const Socks5Address& dst, asio::ip::address ip) {
    const auto& t = server->timings();
    auto dialed = co_await platform::Dial(ip.to_string(), dst.port,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(t.write));
    if (!dialed) co_return co_await FailReply(*c, Socks5Rep::kHostUnreachable, t);
    c->remote.emplace(std::move(dialed->socket));
    error_code ec;
    const auto local = c->client.local_endpoint(ec);
    if (ec) co_return;
    const auto bound = Unmapped(local.address());
    std::vector<std::uint8_t> reply;
    if (bound.is_v4()) {
        const auto b = bound.to_v4().to_bytes();
        reply = Socks5SuccessReply(b, local.port());
    } else {
        const auto b = bound.to_v6().to_bytes();
        reply = Socks5SuccessReply(b, local.port());
    }
    if (!co_await Reply(*c, reply, t)) co_return;
    if (qvlog::Enabled(qvlog::Level::Debug))
        qvlog::Debug("(tcp) proxy to:{}:{}", HostText(dst), dst.port);
    c->client.set_option(tcp::no_delay(true), ec);
    c->remote->set_option(tcp::no_delay(true), ec);
    co_await Relay(c->client, *c->remote, t.idle, t.write, server->clock());
}

asio::awaitable<void> Serve(std::shared_ptr<Socks5Server> server, std::shared_ptr<Conn> c) {
    const auto& t = server->timings();
    Socks5Negotiation::CheckLogin check;
    if (server->WantsLogin())
        check = [s = server.get()](std::string_view u, std::string_view p) { return s->Login(u, p); };
    Socks5Negotiation n(std::move(check));
    std::vector<std::uint8_t> buf(512);
    while (!n.Done() && !n.Failed()) {
        c->deadline->Arm(t.handshake);
        auto [ec, got] = co_await c->client.async_read_some(asio::buffer(buf), kTuple);
        c->deadline->Disarm();
        if (ec) co_return;  // the client is gone or silent
        std::span<const std::uint8_t> in(buf.data(), got);
        while (!in.empty() && !n.Done() && !n.Failed()) in = in.subspan(n.Put(in));
        if (!n.Out().empty()) {
            if (!co_await Reply(*c, n.Out(), t)) co_return;
            n.Out().clear();
        }
    }
    if (n.Failed()) co_return;
    const auto& req = n.Request();
    asio::ip::address ip;
    if (req.dst.atyp == kAtypName) {
        auto resolved = co_await ResolveOnce(req.dst.name);
        if (!resolved) co_return co_await FailReply(*c, Socks5Rep::kHostUnreachable, t);
        ip = *resolved;
    } else {
        ip = ToAddress(req.dst);
    }
    if (req.cmd == kCmdUdpAssociate) co_return co_await Associate(server, c, req.dst);
    if (!IsGlobalUnicast(ip) || req.dst.port == 0)
        co_return co_await FailReply(*c, Socks5Rep::kNotAllowed, t);
    co_await Connect(server, c, req.dst, Unmapped(ip));
}

void Admit(const std::shared_ptr<Socks5Server>& server, asio::io_context& io, tcp::socket socket) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    // Held weakly: an expiry may come after the connection ended.
    conn->deadline.emplace(conn->client.get_executor(), [w = std::weak_ptr<Conn>(conn)] {
        if (auto c = w.lock()) c->CloseAll();
    });
    if (!server->Enter(conn)) {
        asio::post(io, [conn] { conn->CloseAll(); });
        return;
    }
    asio::co_spawn(io, Serve(server, conn), [server, conn](std::exception_ptr) {
        conn->CloseAll();
        server->Leave(conn);
    });
}

}  // namespace

Socks5Server::Socks5Server(IoPool& pool, platform::Clock& clock, ProxyTimings timings,
                           std::string user, std::string password)
    : pool_(pool), clock_(clock), timings_(timings), user_(std::move(user)),
      password_(std::move(password)) {}

Socks5Server::~Socks5Server() = default;

bool Socks5Server::Login(std::string_view user, std::string_view password) const {
    // Both compared whatever the first gives, so timing tells nothing.
    const bool u = SameSecret(user, user_);
    const bool p = SameSecret(password, password_);
    return u && p;
}

bool Socks5Server::Enter(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(requestsMutex_);
    if (closed_) return false;
    requests_.insert(c);
    return true;
}

void Socks5Server::Leave(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(requestsMutex_);
    requests_.erase(c);
}

Result<std::shared_ptr<Socks5Server>> Socks5Server::Start(IoPool& pool, const std::string& ip,
                                                          std::uint16_t port, std::string user,
                                                          std::string password,
                                                          platform::Clock& clock,
                                                          ProxyTimings timings) {
    auto server = std::make_shared<Socks5Server>(pool, clock, timings, std::move(user), std::move(password));
    auto& io = pool.Next();
    server->listener_ = std::make_shared<Listener>(io);
    auto& a = server->listener_->acceptor;
    auto bound = OpenListener(a, ip, port, false);
    if (!bound) return std::unexpected(bound.error());
    server->port_ = *bound;
    qvlog::Info("start server {}:{} on", ip, server->port_);
    asio::co_spawn(io,
                   AcceptLoop(a, pool,
                              [server](asio::io_context& on, tcp::socket socket) {
                                  Admit(server, on, std::move(socket));
                              }),
                   asio::detached);
    return server;
}

void Socks5Server::Close() {
    std::set<std::shared_ptr<Conn>> requests;
    {
        std::lock_guard lock(requestsMutex_);
        closed_ = true;
        requests.swap(requests_);
    }
    if (listener_) {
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
    for (const auto& c : requests) asio::post(c->client.get_executor(), [c] { c->CloseAll(); });
}

}  // namespace qvhub::proxy
