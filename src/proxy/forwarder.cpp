#include "proxy/forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "core/log.h"
#include "core/ports.h"
#include "core/start_sequence.h"
#include "platform/byte_pipe.h"
#include "platform/dial.h"
#include "proxy/io_pool.h"
#include "proxy/udp_sessions.h"

namespace qvhub::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
namespace qvlog = core::qvlog;

namespace detail {

struct EndpointHash {
    std::size_t operator()(const udp::endpoint& e) const noexcept {
        std::size_t h = e.port();
        const auto a = e.address();
        if (a.is_v4()) return h ^ (std::size_t{a.to_v4().to_uint()} << 16);
        for (auto b : a.to_v6().to_bytes()) h = h * 131 + b;
        return h;
    }
};

using UdpConn = std::shared_ptr<udp::socket>;
using Sessions = UdpSessionTable<udp::endpoint, UdpConn, EndpointHash>;
using SessionPtr = Sessions::SessionPtr;

}  // namespace detail

using detail::Sessions;
using detail::SessionPtr;

std::string_view CheckedStatus(bool ownListenerOpen, bool targetAnswers) {
    if (!ownListenerOpen) return kStatusPortUnused;
    if (!targetAnswers) return kStatusTargetDown;
    return kStatusRunning;
}

bool IsUdp(std::string_view protocol) { return protocol == "UDP"; }

namespace {

constexpr std::size_t kDatagramMax = 64 * 1024;
// Bytes a TCP connection's pipe moves per call: fewer calls per byte for bulk streams,
// and pipe pages are taken only while bytes are in flight.
constexpr std::size_t kRelayChunk = 256 * 1024;
// Datagrams taken per readiness before other tasks of the thread get their turn.
constexpr int kBurst = 64;
// After an accept error that is not the listener's end (descriptors used up, say).
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// The one receive buffer of each network thread: sockets are read only once readable,
// straight into it, and its bytes are sent on before the task waits again.
std::vector<std::uint8_t>& ThreadBuffer() {
    thread_local std::vector<std::uint8_t> buf(kDatagramMax);
    return buf;
}

// Runs f on the io context and waits for it: sockets are used only from their own thread.
template <class F>
void RunOn(asio::io_context& io, F f) {
    if (io.get_executor().running_in_this_thread()) {
        f();
        return;
    }
    std::promise<void> done;
    auto ready = done.get_future();
    asio::post(io, [&] {
        f();
        done.set_value();
    });
    ready.wait();
}

void CloseSessions(asio::io_context& io, std::vector<SessionPtr> sessions) {
    if (sessions.empty()) return;
    asio::post(io, [s = std::move(sessions)] {
        for (const auto& session : s) {
            error_code ec;
            session->conn->close(ec);
        }
    });
}

// Listening on every local address: IPv6 with IPv4 mapped in, else IPv4 alone.
template <class Socket, class Protocol>
error_code OpenWildcard(Socket& s, std::uint16_t port, bool reuse) {
    error_code ec;
    for (const auto protocol : {Protocol::v6(), Protocol::v4()}) {
        s.open(protocol, ec);
        if (ec) continue;
        if (protocol == Protocol::v6()) s.set_option(asio::ip::v6_only(false), ec);
        if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
        s.bind(typename Protocol::endpoint(protocol, port), ec);
        if (!ec || protocol == Protocol::v4() ||
            ec != asio::error::address_family_not_supported)
            return ec;
        error_code ignored;
        s.close(ignored);
    }
    return ec;
}

}  // namespace

// One running forwarder. Its listener or socket, and its sessions' sockets, live on `io`.
struct PortForwarder::Running {
    Running(asio::io_context& c, std::size_t cap) : io(c), sessions(cap) {}
    asio::io_context& io;
    std::uint16_t port = 0;
    std::string targetIP;
    std::uint16_t targetPort = 0;
    std::shared_ptr<tcp::acceptor> acceptor;  // a TCP entry
    std::shared_ptr<udp::socket> socket;      // a UDP entry
    Sessions sessions;
    std::optional<udp::endpoint> target;  // a UDP entry's target given as an address
};

namespace {

using Running = PortForwarder::Running;

asio::awaitable<void> HandleTcpConnection(tcp::socket client, std::string targetIP,
                                          std::uint16_t targetPort) {
    auto target = co_await platform::Dial(targetIP, targetPort, std::chrono::milliseconds(0));
    error_code ec;
    if (!target) {
        qvlog::Error("Connect to target failed: {}", target.error().message);
        client.close(ec);
        co_return;
    }
    client.set_option(tcp::no_delay(true), ec);
    target->socket.set_option(tcp::no_delay(true), ec);
    // Nothing closes a forwarded connection from outside, so the pipe may take both.
    co_await platform::BytePipeOwning(std::move(client), std::move(target->socket), kRelayChunk);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Running> run, IoPool* pool) {
    auto acceptor = run->acceptor;
    for (;;) {
        tcp::socket client(pool->Next());
        error_code ec;
        co_await acceptor->async_accept(client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
            qvlog::Warning("Listen.Accept failed,err:{}", ec.message());
            asio::steady_timer pause(run->io, kAcceptErrorPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Then whatever else waits in the backlog, without a trip through the reactor.
        for (int taken = 1;; ++taken) {
            if (qvlog::Enabled(qvlog::Level::Debug)) {
                error_code unknown;
                const auto remote = client.remote_endpoint(unknown);
                qvlog::Debug("new connect:{}:{}", remote.address().to_string(), remote.port());
            }
            const auto ex = client.get_executor();
            asio::co_spawn(ex,
                           HandleTcpConnection(std::move(client), run->targetIP, run->targetPort),
                           asio::detached);
            if (taken == kBurst) break;
            client = tcp::socket(pool->Next());
            acceptor->accept(client, ec);
            if (ec) break;
        }
    }
    error_code ec;
    acceptor->close(ec);
}

// Sends a datagram that did not fit the socket's buffer at once: a copy waits for room.
asio::awaitable<error_code> SendLater(udp::socket& s, const std::uint8_t* data, std::size_t n,
                                      const udp::endpoint* to) {
    std::vector<std::uint8_t> copy(data, data + n);
    error_code ec;
    if (to)
        co_await s.async_send_to(asio::buffer(copy), *to, asio::redirect_error(asio::use_awaitable, ec));
    else
        co_await s.async_send(asio::buffer(copy), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

void CloseSession(Running& run, const SessionPtr& session) {
    if (!run.sessions.Remove(session)) return;
    error_code ec;
    session->conn->close(ec);
}

// Carries one session's replies back to its client until the session ends.
asio::awaitable<void> ForwardUdpResponses(std::shared_ptr<Running> run, SessionPtr session,
                                          platform::Clock* clock) {
    auto& conn = *session->conn;
    error_code ec;
    for (bool going = true; going;) {
        co_await conn.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto& buf = ThreadBuffer();
        for (int i = 0; i < kBurst; ++i) {
            const std::size_t n = conn.receive(asio::buffer(buf), 0, ec);
            if (ec == asio::error::would_block) break;
            if (ec) {
                if (conn.is_open()) qvlog::Error("Read from target failed: {}", ec.message());
                going = false;
                break;
            }
            if (!run->sessions.Holds(session)) {
                going = false;
                break;
            }
            session->Touch(clock->Steady(), true);
            run->socket->send_to(asio::buffer(buf.data(), n), session->key, 0, ec);
            if (ec == asio::error::would_block)
                ec = co_await SendLater(*run->socket, buf.data(), n, &session->key);
            if (ec) {
                if (run->socket->is_open()) qvlog::Error("Send to client failed: {}", ec.message());
                going = false;
                break;
            }
        }
    }
    CloseSession(*run, session);
}

// A session towards the entry's target for a new client address.
asio::awaitable<SessionPtr> NewSession(std::shared_ptr<Running> run, const udp::endpoint& from,
                                       platform::Clock* clock) {
    error_code ec;
    auto target = run->target;
    if (!target) {  // a host name, looked up again for each new session
        udp::resolver resolver(run->io);
        const auto found = co_await resolver.async_resolve(
            run->targetIP, std::to_string(run->targetPort),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec || found.empty()) {
            qvlog::Error("Resolve target address failed: {}",
                         ec ? ec.message() : std::string("no address"));
            co_return nullptr;
        }
        target = found.begin()->endpoint();
        if (!run->socket->is_open()) co_return nullptr;  // stopped meanwhile
    }
    auto conn = std::make_shared<udp::socket>(run->io);
    conn->open(target->protocol(), ec);
    if (!ec) conn->connect(*target, ec);
    if (!ec) conn->non_blocking(true, ec);
    if (ec) {
        qvlog::Error("Create target connection failed: {}", ec.message());
        co_return nullptr;
    }
    auto ins = run->sessions.Insert(from, std::move(conn), clock->Steady());
    for (const auto& old : ins.removed) old->conn->close(ec);
    asio::co_spawn(run->io, ForwardUdpResponses(run, ins.session, clock), asio::detached);
    co_return ins.session;
}

// Sends one datagram from a client on towards the target.
asio::awaitable<void> ForwardDatagram(std::shared_ptr<Running> run, const SessionPtr& session,
                                      const std::uint8_t* data, std::size_t n) {
    error_code ec;
    session->conn->send(asio::buffer(data, n), 0, ec);
    if (ec == asio::error::would_block) ec = co_await SendLater(*session->conn, data, n, nullptr);
    if (ec) {
        qvlog::Error("Forward data failed: {}", ec.message());
        CloseSession(*run, session);
    }
}

asio::awaitable<void> UdpLoop(std::shared_ptr<Running> run, platform::Clock* clock) {
    auto& sock = *run->socket;
    error_code ec;
    for (bool going = true; going;) {
        co_await sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        for (int i = 0; i < kBurst; ++i) {
            auto& buf = ThreadBuffer();
            udp::endpoint from;
            const std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block) break;
            if (ec) {
                if (!sock.is_open()) {
                    going = false;
                    break;
                }
                qvlog::Error("Error reading:{}", ec.message());
                continue;
            }
            auto session = run->sessions.Find(from);
            if (session) {
                session->Touch(clock->Steady());
                co_await ForwardDatagram(run, session, buf.data(), n);
                continue;
            }
            // A look-up of a name may wait: the datagram waits in a copy of its own.
            std::vector<std::uint8_t> copy(buf.data(), buf.data() + n);
            session = co_await NewSession(run, from, clock);
            if (session) co_await ForwardDatagram(run, session, copy.data(), copy.size());
        }
    }
    sock.close(ec);
}

}  // namespace

PortForwarder::PortForwarder(core::SettingsStore& store, platform::Clock& clock,
                             ForwardTimings timings, unsigned ioThreads, std::size_t udpSessionCap)
    : store_(store),
      clock_(clock),
      timings_(timings),
      udpSessionCap_(udpSessionCap),
      io_(std::make_unique<IoPool>(ioThreads)) {}

PortForwarder::~PortForwarder() {
    sweeper_.request_stop();
    if (sweeper_.joinable()) sweeper_.join();
    std::vector<std::string> names;
    {
        std::lock_guard lock(forwardListenersMutex_);
        for (const auto& [name, run] : running_) names.push_back(name);
    }
    for (const auto& name : names) Close(name);
    io_.reset();  // its threads end before the rest goes
}

std::optional<std::size_t> PortForwarder::FindEntry(const core::ReverseProxy& r,
                                                    const std::string& name) const {
    for (std::size_t i = 0; i < r.ReverseProxyPort.size(); ++i)
        if (r.ReverseProxyPort[i].Name == name) return i;
    return std::nullopt;
}

bool PortForwarder::IsOpen(const std::string& name) const {
    std::lock_guard lock(forwardListenersMutex_);
    return running_.contains(name);
}

std::optional<std::uint16_t> PortForwarder::Open(const core::ReverseProxyPort& e) {
    const bool isUdp = IsUdp(e.Protocol);
    qvlog::Info("[{}]{}:{}->{}:{}", "0.0.0.0", e.Protocol, e.MappingPort, e.TargetIP, e.TargetPort);
    auto run = std::make_shared<Running>(io_->Next(), udpSessionCap_);
    run->targetIP = e.TargetIP;
    run->targetPort = e.TargetPort;
    error_code ec;
    if (const auto ip = asio::ip::make_address(e.TargetIP, ec); !ec)
        run->target = udp::endpoint(ip, e.TargetPort);
    if (isUdp) {
        run->socket = std::make_shared<udp::socket>(run->io);
        ec = OpenWildcard<udp::socket, udp>(*run->socket, e.MappingPort, false);
        if (!ec) run->socket->non_blocking(true, ec);
        if (!ec) run->port = run->socket->local_endpoint(ec).port();
        if (ec) {
            qvlog::Error("Listen server failed,err:{}", ec.message());
            return std::nullopt;
        }
        qvlog::Info("Listen udp {} success", run->port);
    } else {
        run->acceptor = std::make_shared<tcp::acceptor>(run->io);
        ec = OpenWildcard<tcp::acceptor, tcp>(*run->acceptor, e.MappingPort, true);
        if (!ec) run->acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) run->acceptor->non_blocking(true, ec);
        if (!ec) run->port = run->acceptor->local_endpoint(ec).port();
        if (ec) {
            qvlog::Error("TCP listen failed: {}", ec.message());
            return std::nullopt;
        }
        qvlog::Info("Listen tcp {} success", run->port);
    }
    {
        std::lock_guard lock(forwardListenersMutex_);
        running_[e.Name] = run;
    }
    if (isUdp) {
        asio::co_spawn(run->io, UdpLoop(run, &clock_), asio::detached);
        EnsureSweeper();
    } else {
        asio::co_spawn(run->io, AcceptLoop(run, io_.get()), asio::detached);
    }
    return run->port;
}

void PortForwarder::Close(const std::string& name) {
    std::shared_ptr<Running> run;
    {
        std::lock_guard lock(forwardListenersMutex_);
        auto it = running_.find(name);
        if (it == running_.end()) return;
        run = std::move(it->second);
        running_.erase(it);
    }
    // Closed on its own thread, and waited for, so the port is free when Close returns.
    RunOn(run->io, [&] {
        error_code ec;
        if (run->acceptor) run->acceptor->close(ec);
        if (run->socket) run->socket->close(ec);
        for (const auto& s : run->sessions.Clear()) s->conn->close(ec);
    });
}

void PortForwarder::EnsureSweeper() {
    std::call_once(sweeperOnce_, [this] {
        sweeper_ = std::jthread([this](std::stop_token stop) {
            while (clock_.SleepFor(timings_.sweepInterval, stop)) SweepOnce();
        });
    });
}

std::size_t PortForwarder::SweepOnce() {
    std::vector<std::shared_ptr<Running>> runs;
    {
        std::lock_guard lock(forwardListenersMutex_);
        for (const auto& [name, run] : running_)
            if (run->socket) runs.push_back(run);
    }
    std::size_t ended = 0;
    const auto now = clock_.Steady();
    for (const auto& run : runs) {
        auto stale = run->sessions.Sweep(now, timings_.udpIdle);
        ended += stale.size();
        CloseSessions(run->io, std::move(stale));
    }
    return ended;
}

Status PortForwarder::Save(core::TotalAllData& live, core::SettingsDb& db) {
    auto s = db.UpdateDBByOne(live.ReverseProxy);
    if (!s) qvlog::Error("UpdateDBByOne ReverseProxy error:{}", s.error().message);
    return s;
}

OpAnswer PortForwarder::AddReverseProxy(const std::string& name, std::uint16_t mappingPort,
                                        const std::string& targetIP, std::uint16_t targetPort,
                                        const std::string& protocol) {
    std::lock_guard lock(forwarderMutex_);
    return store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> OpAnswer {
        auto& r = live.ReverseProxy;
        if (FindEntry(r, name)) return {1, "已存在:" + name};
        core::ReverseProxyPort e;
        e.Name = name;
        e.Protocol = protocol;
        e.TargetIP = targetIP;
        e.TargetPort = targetPort;
        e.MappingPort = mappingPort;
        e.Switch = true;
        e.Status = kStatusRunning;
        const auto port = Open(e);
        if (port && mappingPort == 0) e.RealPort = *port;
        const auto before = r;
        r.Index = 1;
        r.ReverseProxyPort.push_back(e);
        if (auto s = Save(live, db); !s) {
            r = before;
            Close(name);
            return {1, s.error().message};
        }
        if (!port) return {1, std::string(kMsgAutoStartFailed)};
        return {0, "success"};
    });
}

OpAnswer PortForwarder::UpdateReverseProxy(const std::string& originalName, const std::string& name,
                                           std::uint16_t mappingPort, const std::string& targetIP,
                                           std::uint16_t targetPort, const std::string& protocol) {
    std::lock_guard lock(forwarderMutex_);
    return store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> OpAnswer {
        auto& r = live.ReverseProxy;
        std::optional<std::size_t> at;
        if (!originalName.empty()) at = FindEntry(r, originalName);
        if (!at) at = FindEntry(r, name);
        if (!at) return {1, "未找到:" + name};
        auto& e = r.ReverseProxyPort[*at];
        if (e.Switch) return {1, std::string(kMsgStopFirst)};
        if (e.Name != name && FindEntry(r, name)) return {1, "已存在:" + name};
        const auto before = e;
        e.Name = name;
        e.MappingPort = mappingPort;
        e.TargetIP = targetIP;
        e.TargetPort = targetPort;
        e.Protocol = protocol;
        if (auto s = Save(live, db); !s) {
            r.ReverseProxyPort[*at] = before;
            return {1, s.error().message};
        }
        return {0, "success"};
    });
}

OpAnswer PortForwarder::StartReverseProxyService(const std::string& name) {
    std::lock_guard lock(forwarderMutex_);
    return store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> OpAnswer {
        auto& r = live.ReverseProxy;
        const auto at = FindEntry(r, name);
        if (!at) return {1, "未找到:" + name};
        auto& e = r.ReverseProxyPort[*at];
        if (IsOpen(name)) return {1, std::string(kMsgPortTaken)};
        const auto port = Open(e);
        if (!port) return {1, std::string(kMsgPortTaken)};
        e.Switch = true;
        e.Status = kStatusRunning;
        e.RealPort = e.MappingPort == 0 ? *port : 0;
        // A failed save leaves the forwarder running and the entry switched on.
        if (auto s = Save(live, db); !s) return {1, s.error().message};
        return {0, "success"};
    });
}

OpAnswer PortForwarder::StopReverseProxyService(const std::string& name) {
    std::lock_guard lock(forwarderMutex_);
    return store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> OpAnswer {
        auto& r = live.ReverseProxy;
        const auto at = FindEntry(r, name);
        if (!at) return {1, "未找到:" + name};
        Close(name);
        auto& e = r.ReverseProxyPort[*at];
        e.Switch = false;
        e.Status = kStatusStopped;
        e.RealPort = 0;
        if (auto s = Save(live, db); !s) return {1, s.error().message};
        return {0, "success"};
    });
}

OpAnswer PortForwarder::DeleteReverseProxyService(const std::string& name) {
    std::lock_guard lock(forwarderMutex_);
    return store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> OpAnswer {
        auto& r = live.ReverseProxy;
        const auto at = FindEntry(r, name);
        if (!at) return {1, "未找到:" + name};
        Close(name);
        const auto before = r;
        r.ReverseProxyPort.erase(r.ReverseProxyPort.begin() + static_cast<std::ptrdiff_t>(*at));
        if (auto s = Save(live, db); !s) {
            r = before;  // the closed forwarder stays closed
            return {1, s.error().message};
        }
        return {0, "success"};
    });
}

core::ReverseProxy PortForwarder::Record() const {
    std::lock_guard lock(forwarderMutex_);
    return store_.Get(&core::TotalAllData::ReverseProxy);
}

void PortForwarder::StartStored() {
    std::lock_guard lock(forwarderMutex_);
    store_.Transact([&](core::TotalAllData& live, core::SettingsDb& db) {
        bool any = false;
        for (auto& e : live.ReverseProxy.ReverseProxyPort) {
            if (!e.Switch || IsOpen(e.Name)) continue;
            const auto port = Open(e);
            e.Status = kStatusRunning;
            e.RealPort = port && e.MappingPort == 0 ? *port : 0;
            any = true;
        }
        if (any) (void)Save(live, db);
    });
}

void PortForwarder::CheckOnce() {
    struct Probe {
        core::ReverseProxyPort entry;
        bool open = false;
        std::string_view status;
    };
    std::vector<Probe> probes;
    {
        std::lock_guard lock(forwarderMutex_);
        for (const auto& e : store_.Get(&core::TotalAllData::ReverseProxy).ReverseProxyPort)
            if (e.Switch) probes.push_back({e, IsOpen(e.Name), {}});
    }
    // The target tests take up to a second each: outside the entries' lock.
    for (auto& p : probes) {
        std::string host = p.entry.TargetIP;
        if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
        p.status = CheckedStatus(
            p.open, p.open && core::PortUseByAddr(host, p.entry.TargetPort, p.entry.Protocol));
    }
    std::lock_guard lock(forwarderMutex_);
    store_.Mutate([&](core::TotalAllData& live) {
        for (auto& e : live.ReverseProxy.ReverseProxyPort) {
            for (const auto& p : probes) {
                const auto& was = p.entry;
                // Only an entry that is still the one tested: not stopped, changed or renamed.
                if (e.Name == was.Name && e.Switch && e.Protocol == was.Protocol &&
                    e.TargetIP == was.TargetIP && e.TargetPort == was.TargetPort &&
                    e.MappingPort == was.MappingPort)
                    e.Status = p.status;
            }
        }
    });
}

void PortForwarder::AutoCheckReverseProxy(std::stop_token stop) {
    while (clock_.SleepFor(timings_.checkInterval, stop)) CheckOnce();
}

std::optional<std::uint16_t> PortForwarder::ListeningPort(const std::string& name) const {
    std::lock_guard lock(forwardListenersMutex_);
    auto it = running_.find(name);
    if (it == running_.end()) return std::nullopt;
    return it->second->port;
}

std::size_t PortForwarder::UdpSessionCount(const std::string& name) const {
    std::lock_guard lock(forwardListenersMutex_);
    auto it = running_.find(name);
    return it == running_.end() ? 0 : it->second->sessions.Size();
}

PortForwarder& Forwarder() {
    static PortForwarder* forwarder = [] {
        auto config = core::GetServiceConfig();
        auto t = config ? LoadForwardTimings(*config) : ForwardTimings{};
        return new PortForwarder(core::Settings(), platform::SystemClock(), t);
    }();
    return *forwarder;
}

void InitReverseProxy(std::stop_token stop) {
    auto& f = Forwarder();
    f.StartStored();
    f.AutoCheckReverseProxy(stop);
}

namespace {
const core::StartStepRegistrar startStep("InitReverseProxy", InitReverseProxy);
}  // namespace

}  // namespace qvhub::proxy
