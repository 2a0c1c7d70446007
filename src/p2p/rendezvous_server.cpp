#include "p2p/rendezvous_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <future>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "p2p/rendezvous_wire.h"
#include "platform/byte_pipe.h"

namespace qvhub::p2p {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// The most one splice (or copy) of a relayed transfer moves.
constexpr std::size_t kTransferChunk = 1024 * 1024;

std::string AddressText(const tcp::endpoint& e) {
    auto a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
    return fmt::format("{}:{}", a.to_string(), e.port());
}

std::string LocalText(const tcp::socket& s) {
    error_code ec;
    const auto e = s.local_endpoint(ec);
    return ec ? std::string() : AddressText(e);
}

}  // namespace

RendezvousServer::RendezvousServer(P2pTimings timings, std::function<bool()> closeTransfer)
    : timings_(timings),
      closeTransfer_(std::move(closeTransfer)),
      work_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {}

RendezvousServer::~RendezvousServer() {
    work_.reset();
    io_.stop();
}

void RendezvousServer::RunOnIo(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io_, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

bool RendezvousServer::Start(std::uint16_t port) {
    std::lock_guard ops(serverOpsMutex_);
    const auto address = fmt::format(":{}", port);
    auto listener = std::make_shared<tcp::acceptor>(io_);
    error_code ec;
    // Every local address: IPv6 with IPv4 mapped in, IPv4 alone where IPv6 is missing.
    listener->open(tcp::v6(), ec);
    if (!ec) listener->set_option(asio::ip::v6_only(false), ec);
    tcp::endpoint at(tcp::v6(), port);
    if (ec) {
        error_code ignored;
        listener->close(ignored);
        listener->open(tcp::v4(), ec);
        at = tcp::endpoint(tcp::v4(), port);
    }
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        qvlog::Error("Listen tcp server({}) failed,err:listen tcp {}: {}", address, address,
                     ec.message());
        (void)core::Settings().Mutate(
            [](core::TotalAllData& live) { live.P2PServer.ServerStatus = false; });
        return false;
    }
    qvlog::Info("listen {} succcess", address);
    port_ = port;
    RunOnIo([&] {
        if (listener_) {
            error_code ignored;
            listener_->close(ignored);
        }
        listener_ = listener;
        std::vector<std::uint64_t> forgotten;
        {
            std::lock_guard lock(poolMutex_);
            if (pools_) forgotten = pools_->Connections();
            pools_.emplace();
        }
        for (auto id : forgotten) Close(id);
        asio::co_spawn(io_, Accept(listener), asio::detached);
    });
    return true;
}

bool RendezvousServer::Stop(std::uint16_t configuredPort) {
    std::lock_guard ops(serverOpsMutex_);
    if (core::PortUse(configuredPort)) {
        RunOnIo([&] {
            if (listener_) {
                error_code ignored;
                listener_->close(ignored);
                listener_.reset();
            }
        });
    }
    if (core::PortUse(configuredPort)) {
        qvlog::Error("stop p2p server(:{}) failed: the port is still in use", configuredPort);
        return false;
    }
    port_ = 0;
    qvlog::Info("stop p2p server(:{}) success", configuredPort);
    return true;
}

nlohmann::ordered_json RendezvousServer::PoolsJson() const {
    std::lock_guard lock(poolMutex_);
    if (!pools_) return nullptr;
    return pools_->ToJson();
}

void RendezvousServer::Close(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    error_code ignored;
    it->second->close(ignored);
    conns_.erase(it);
}

asio::awaitable<void> RendezvousServer::Accept(std::shared_ptr<tcp::acceptor> listener) {
    for (;;) {
        error_code ec;
        tcp::socket s = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::no_descriptors) {  // a passing shortage: go on later
                asio::steady_timer pause(io_, std::chrono::seconds(1));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            qvlog::Error("accept failed:{}", ec.message());
            co_return;
        }
        const auto id = nextId_++;
        conns_[id] = std::make_shared<tcp::socket>(std::move(s));
        asio::co_spawn(io_, Register(id), asio::detached);
    }
}

asio::awaitable<void> RendezvousServer::Register(std::uint64_t id) {
    auto conn = conns_.at(id);
    std::string buf(kMessageLimit, '\0');
    error_code ec;
    std::size_t n = 0;
    {
        // One read, bounded in time, so a silent connection holds nothing but itself.
        asio::steady_timer limit(io_, timings_.registrationRead);
        limit.async_wait([conn](error_code e) {
            if (!e) conn->cancel(e);
        });
        n = co_await conn->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        limit.cancel();
    }
    if (ec) {
        qvlog::Error("get client token failed:{}", ec == asio::error::operation_aborted ? "i/o timeout" : ec.message());
        n = 0;
    }
    auto object = ParseTextObject(std::string_view(buf.data(), n));
    if (!object) {
        qvlog::Error("parse user token failed:{}", object.error().message);
        Close(id);
        co_return;
    }
    qvlog::Info("get client token:{}", MaskedObject(*object));
    const auto reg = RegistrationOf(*object);
    error_code e1;
    const auto remote = conn->remote_endpoint(e1);
    if (e1) {
        Close(id);
        co_return;
    }
    if (reg.token.empty()) {  // nothing to pair it with: refused without an answer
        qvlog::Warning("{}: registration without a token refused", AddressText(remote));
        Close(id);
        co_return;
    }
    Device d{reg.token, reg.ipv6, AddressText(remote), reg.brFlag, reg.natType, id};
    const auto masked = MaskToken(reg.token);
    qvlog::Info("[{}]:connect client:{}<--->{}, {{{} {} {} {} {}}}", masked, LocalText(*conn),
                d.Address, masked, d.IPv6, d.Address, d.BrFlag, d.NATType);
    EnterResult r;
    {
        std::lock_guard lock(poolMutex_);
        if (!pools_) {
            Close(id);
            co_return;
        }
        r = pools_->Enter(d);
    }
    if (r.outcome == Entered::First || r.outcome == Entered::Replaced || r.outcome == Entered::Paired)
        asio::co_spawn(io_, Watch(reg.token, id, d.Address), asio::detached);
    switch (r.outcome) {
        case Entered::First:
            qvlog::Info("-------------first device:{}", d.Address);
            co_return;
        case Entered::Full:
            qvlog::Error("[{}] no room for another token: {} refused", masked, d.Address);
            Close(id);
            co_return;
        case Entered::Refused: {
            qvlog::Info("-------------second device:{}", d.Address);
            co_await asio::async_write(*conn, asio::buffer(kRefusal),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) qvlog::Error("write > 2 client failed:{}", ec.message());
            Close(id);
            co_return;
        }
        case Entered::Replaced:
        case Entered::Paired:
            break;
    }
    qvlog::Info("-------------second device:{}", d.Address);
    if (r.dropped) {
        qvlog::Warning("-------------same device:{}", d.Address);
        Close(*r.dropped);
    }
    if (r.outcome == Entered::Paired) co_await Exchange(reg.token, id);
}

asio::awaitable<void> RendezvousServer::Exchange(std::string token, std::uint64_t secondId) {
    const bool off = closeTransfer_ ? closeTransfer_() : false;
    const std::string brServer = off ? "off" : "on";
    std::optional<std::pair<Device, Device>> pair;
    {
        std::lock_guard lock(poolMutex_);
        if (pools_) pair = pools_->Pair(token, secondId);
    }
    if (!pair) co_return;
    const auto& [first, second] = *pair;
    const auto addr = ChooseAddresses(first.Address, first.IPv6, second.Address, second.IPv6);
    const auto toSecond = EncodeAnswer({addr.forSecond, first.BrFlag, brServer, first.NATType});
    const auto toFirst = EncodeAnswer({addr.forFirst, second.BrFlag, brServer, second.NATType});
    error_code ec;
    if (addr.ipv6)
        qvlog::Debug("send ipv6 address\n");
    else
        qvlog::Info("send ipv4 address");
    if (auto it = conns_.find(second.conn); it != conns_.end()) {
        co_await asio::async_write(*it->second, asio::buffer(toSecond),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec && addr.ipv6)
            qvlog::Error("write client2 failed:{}", ec.message());
        else if (ec)
            qvlog::Error("write client2 failed: {}", ec.message());
        else
            qvlog::Info("send({}) client2 success", toSecond);
    }
    if (auto it = conns_.find(first.conn); it != conns_.end()) {
        co_await asio::async_write(*it->second, asio::buffer(toFirst),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            qvlog::Error("write client1 failed:{}", ec.message());
        else
            qvlog::Info("send({}) client1 success", toFirst);
    }
    if (off) co_return;
    asio::co_spawn(io_, Transfer(token, second.conn, first.conn), asio::detached);
}

void RendezvousServer::Forget(const std::string& token, std::uint64_t id, const std::string& address,
                              const char* why) {
    Close(id);
    std::lock_guard lock(poolMutex_);
    if (!pools_) return;
    if (auto left = pools_->Remove(token, id))
        qvlog::Info("[{}]clear Client {}, count={} ({})\n", MaskToken(token), address, *left, why);
    if (!pools_->HasToken(token)) qvlog::Info("clear ClientPool id {}\n", MaskToken(token));
}

asio::awaitable<void> RendezvousServer::Watch(std::string token, std::uint64_t id, std::string address) {
    asio::steady_timer deadline(io_, timings_.unpairedLimit);
    bool listening = true;  // false once the device spoke: then only the deadline counts
    for (;;) {
        auto it = conns_.find(id);
        if (it == conns_.end() || transferring_.contains(id)) co_return;
        auto conn = it->second;
        error_code ec, timer;
        std::variant<std::monostate, std::monostate> r;
        if (listening) {
            r = co_await (conn->async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec)) ||
                          deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer)));
        } else {
            co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer));
            r.emplace<1>();
        }
        if (!conns_.contains(id) || transferring_.contains(id)) co_return;  // closed, replaced, or carried
        if (r.index() == 1) {
            std::size_t devices = 0;
            {
                std::lock_guard lock(poolMutex_);
                if (pools_) devices = pools_->DevicesWith(token, id);
            }
            if (devices == 1) {
                qvlog::Warning("[{}] {} found no partner in time: closed", MaskToken(token), address);
                Forget(token, id, address, "no partner");
                co_return;
            }
            deadline.expires_at(asio::steady_timer::time_point::max());  // paired: no limit
            if (!listening) co_return;
            continue;
        }
        if (ec) {
            Forget(token, id, address, "connection failed");
            co_return;
        }
        char byte = 0;
        const auto n = ::recv(conn->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Forget(token, id, address, "connection ended");
            co_return;
        }
        if (n > 0) listening = false;  // bytes for its partner: left for the transfer
    }
}

asio::awaitable<void> RendezvousServer::Transfer(std::string token, std::uint64_t a, std::uint64_t b) {
    auto ia = conns_.find(a);
    auto ib = conns_.find(b);
    for (auto it : {ia, ib}) {
        if (it == conns_.end()) continue;
        transferring_.insert(it->first);
        error_code ignored;
        it->second->cancel(ignored);  // ends its watch
    }
    std::string addrA, addrB;
    if (ia == conns_.end() || ib == conns_.end()) {
        qvlog::Error("srcConn or destConn is nil, id={}, address={}", MaskToken(token),
                     ia == conns_.end() ? a : b);
    } else {
        auto sa = ia->second;
        auto sb = ib->second;
        error_code ec;
        addrA = AddressText(sa->remote_endpoint(ec));
        addrB = AddressText(sb->remote_endpoint(ec));
        // Either end ends both; bulk moves by splice, without passing through user space.
        co_await platform::BytePipeUntilEither(*sa, *sb, kTransferChunk);
    }
    Close(a);
    Close(b);
    transferring_.erase(a);
    transferring_.erase(b);
    std::lock_guard lock(poolMutex_);
    if (!pools_) co_return;
    for (auto [id, address] : {std::pair(a, addrA), std::pair(b, addrB)}) {
        if (auto left = pools_->Remove(token, id))
            qvlog::Info("[{}]clear Client {}, count={}\n", MaskToken(token), address, *left);
    }
    if (!pools_->HasToken(token)) qvlog::Info("clear ClientPool id {}\n", MaskToken(token));
}

RendezvousServer& Server() {
    static RendezvousServer* server = new RendezvousServer(ProcessP2pTimings(), [] {
        return core::Settings().Read(
            [](const core::TotalAllData& s) { return s.P2PServer.CloseTransfer; });
    });
    return *server;
}

}  // namespace qvhub::p2p
