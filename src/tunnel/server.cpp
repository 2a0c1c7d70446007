#include "tunnel/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/address_lookup.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "relay/data_center.h"
#include "tunnel/frame.h"
#include "tunnel/inspection.h"
#include "tunnel/keys.h"
#include "tunnel/link.h"
#include "tunnel/opening.h"
#include "tunnel/stream_read.h"
#include "tunnel/write_queue.h"
#include "platform/idle_evict.h"

namespace qvhub::tunnel {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using core::TotalAllData;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kReportStep = 104857600;  // 100 MiB between usage reports
constexpr std::size_t kUdpReceive = 65536;
// Live sources of one public UDP port: each costs the client a target socket.
constexpr std::size_t kUdpSourcesPerPort = 2048;
// What one visitor may leave unread beyond its socket buffer before it is closed.
constexpr std::size_t kVisitorQueueBytes = 4 * 1024 * 1024;

std::mutex updateLocalServerMutex;  // guards updateLocalServer
std::function<void(bool)> updateLocalServer;

void ReportPorts() {
    std::function<void(bool)> report;
    {
        std::lock_guard lock(updateLocalServerMutex);
        report = updateLocalServer;
    }
    if (report)  // its answer changes nothing here, so no request waits for it
        std::thread([report] { report(true); }).detach();
    else
        qvlog::Debug("tunnel server ports not reported: no data-centre client");
}

std::string Masked(const OpeningObject& o) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : o) {
        const bool secret = k == "token" || k == "controlToken";
        out += fmt::format("{}{}:{}", first ? "" : " ", k, secret ? std::string(v.size(), '*') : v);
        first = false;
    }
    return out + "]";
}

std::string EndpointText(const tcp::endpoint& e) {
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

void SetKeepalive(tcp::socket& s, const TunnelTimings& t) {
    const int fd = s.native_handle();
    const int on = 1;
    const int idle = std::max<int>(1, static_cast<int>(t.keepaliveIdle.count() / 1000));
    const int interval = std::max<int>(1, static_cast<int>(t.keepaliveInterval.count() / 1000));
    const int count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::int64_t UnixNow(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

std::vector<std::uint8_t> StatusFrame(std::uint16_t status) {
    std::vector<std::uint8_t> f;
    AppendServerStatus(f, status);
    return f;
}

}  // namespace

void SetUpdateLocalServer(std::function<void(bool)> report) {
    std::lock_guard lock(updateLocalServerMutex);
    updateLocalServer = std::move(report);
}

// One public UDP port of a client.
struct UdpPort {
    explicit UdpPort(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    std::uint16_t port = 0;
    std::uint32_t targetIp = 0;
    std::uint16_t targetPort = 0;
    std::map<udp::endpoint, std::uint16_t> sources;
    std::map<std::uint16_t, platform::Clock::Instant> lastSeen;
    bool closed = false;
};

// One key: a visitor's TCP connection or a UDP source.
struct Visitor {
    std::shared_ptr<tcp::socket> stream;
    std::shared_ptr<FrameQueue> toVisitor;  // what the socket did not take at once
    std::shared_ptr<UdpPort> dgram;
    udp::endpoint source;
};

class Client final : public TemplateSink, public std::enable_shared_from_this<Client> {
  public:
    Client(TunnelServer& server, tcp::socket socket, std::string address)
        : server(server),
          conn(std::move(socket)),
          out(std::make_shared<FrameQueue>(LinkIo().get_executor())),
          address(std::move(address)) {}

    void SendPolicy(const Policy& p) override {
        std::vector<std::uint8_t> f;
        AppendPolicy(f, p);
        if (!PushNow(std::move(f))) qvlog::Error("send notity failed:{}", "connection closed");
    }
    void ApplyLimits(const core::TemplateConfig& t, bool expiredNow) override {
        asio::post(server.io(), [self = shared_from_this(), t, expiredNow] {
            self->uploadSpeed = t.UploadSpeed;
            self->downloadSpeed = t.DownloadSpeed;
            self->portScope = t.PortScope;
            self->mappingNum = t.MappingNum;
            self->checkFlag = expiredNow;
        });
    }
    void Close() override {
        asio::post(server.io(), [self = shared_from_this()] { self->server.Drop(self); });
    }

    // Any thread. A refused frame means the queue closed: the connection goes.
    bool PushNow(std::vector<std::uint8_t> f) {
        if (out->PushNow(std::move(f))) return true;
        Close();
        return false;
    }

    // Network thread only, like everything below.
    std::optional<std::uint16_t> AllocKey() {
        const auto k = NextFreeKey(currKey, [&](std::uint16_t key) { return keys.contains(key); });
        if (k) currKey = *k;
        return k;
    }

    TunnelServer& server;
    tcp::socket conn;  // until admitted; then the link has it
    std::shared_ptr<FrameQueue> out;
    std::shared_ptr<TunnelLink> link;
    std::string address;
    std::string token;
    std::string templateName;
    // The local relay's control identity, from the handshake.
    std::string controlToken;
    std::string bindUsername;
    std::string controlKey;
    std::uint32_t uploadSpeed = 0;
    std::uint32_t downloadSpeed = 0;
    std::string portScope;
    std::uint16_t mappingNum = 0;
    std::uint16_t currKey = 0;
    std::map<std::uint16_t, Visitor> keys;
    std::map<std::uint16_t, std::shared_ptr<tcp::acceptor>> tcpPorts;
    std::map<std::uint16_t, std::shared_ptr<UdpPort>> udpPorts;
    bool gone = false;
    // Usage: bytes relayed since admission and where the next report falls due.
    std::atomic<std::uint64_t> usedSize{0};
    std::atomic<std::uint64_t> reportSize{0};
    std::atomic<bool> checkFlag{false};
};

namespace {

void CloseTcpPort(const std::shared_ptr<tcp::acceptor>& a) {
    error_code ignored;
    a->close(ignored);
}

void CloseUdpPort(Client& c, const std::shared_ptr<UdpPort>& p) {
    p->closed = true;
    error_code ignored;
    p->socket.close(ignored);
    for (const auto& [source, key] : p->sources) c.keys.erase(key);
    p->sources.clear();
}

// Counts relayed data chunk by chunk; over quota (or past validity) every chunk draws a
// status frame and the caller's relay pauses for it, so the data moves a chunk a pause.
asio::awaitable<void> CountUsage(std::shared_ptr<Client> c, std::size_t n) {
    auto& server = c->server;
    do {
        // While under quota a whole run counts at once; flagged, chunk by chunk.
        const std::size_t chunk = c->checkFlag ? std::min(n, kChunk) : n;
        n -= chunk;
        const std::uint64_t used = c->usedSize.fetch_add(chunk) + chunk;
        const auto answer = server.templates().Count(c->templateName, chunk);
        const bool flagged = c->checkFlag.load();
        if (!flagged && used >= c->reportSize.load()) {
            c->reportSize = used + kReportStep;
            server.templates().Report(c->templateName);
        }
        std::uint16_t status = 0;
        if (answer.exceeded == 1)
            status = kStatusUsageLimit;
        else if (answer.expired == 1)
            status = kStatusExpired;
        else if (answer.exceeded == 0 && answer.expired == 0)
            c->checkFlag = false;
        if (status == 0) continue;
        c->checkFlag = true;
        c->PushNow(StatusFrame(status));
        asio::steady_timer pause(server.io(), server.timings().overLimitPause);
        co_await pause.async_wait(kTuple);
    } while (n > 0 && !c->gone);
}

// The local flavour looks at every read before it leaves (blocked paths, the TLS
// takeover), so it reads chunk by chunk instead of straight into batches of frames.
asio::awaitable<void> InspectedVisitorReads(std::shared_ptr<Client> c, std::uint16_t key,
                                            std::shared_ptr<tcp::socket> v,
                                            std::uint32_t targetIp, std::uint16_t targetPort) {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        auto [ec, n] = co_await v->async_read_some(asio::buffer(buf), kTuple);
        if (ec) {
            qvlog::Warning("encrypt read err:{}", ec.message());
            break;
        }
        const auto chunk = std::span<const std::uint8_t>(buf.data(), n);
        const auto verdict = co_await InspectChunk(v, chunk, c->server.timings().takeoverLimit);
        if (verdict == Inspected::Blocked) break;
        std::vector<std::uint8_t> f;
        AppendDataToClient(f, false, key, targetIp, targetPort, chunk);
        if (!co_await c->out->Push(std::move(f))) {
            qvlog::Warning("encrypt write err:{}", "connection closed");
            break;
        }
        co_await CountUsage(c, n);
    }
}

asio::awaitable<void> VisitorRelay(std::shared_ptr<Client> c, std::uint16_t key,
                                   std::shared_ptr<tcp::socket> v, std::shared_ptr<FrameQueue> q,
                                   std::uint32_t targetIp, std::uint16_t targetPort) {
    if (c->server.local()) {
        co_await InspectedVisitorReads(c, key, v, targetIp, targetPort);
    } else {
        StreamFrameReader reader([=](std::size_t frames) {
            return DataFrames::ToClient(false, key, targetIp, targetPort, frames);
        });
        for (;;) {
            // Flagged: one chunk per read, so each pause holds back one chunk only.
            auto r = co_await reader.Next(*v, c->checkFlag ? 1 : StreamFrameReader::kMaxFrames);
            if (r.ec) {
                qvlog::Warning("encrypt read err:{}", r.ec.message());
                break;
            }
            if (!co_await c->out->Push(std::move(r.frames))) {
                qvlog::Warning("encrypt write err:{}", "connection closed");
                break;
            }
            co_await CountUsage(c, r.size);
        }
    }
    qvlog::Debug("------------------------close: {}, key: {}", c->address, key);
    q->Close();
    error_code ignored;
    v->close(ignored);
    if (c->gone) co_return;
    std::vector<std::uint8_t> f;
    AppendClose(f, key);
    c->PushNow(std::move(f));
    auto it = c->keys.find(key);
    if (it != c->keys.end() && it->second.stream == v)
        c->keys.erase(it);
    else
        qvlog::Warning("key:{} unexist", key);
}

asio::awaitable<void> TcpAcceptLoop(std::shared_ptr<Client> c, std::shared_ptr<tcp::acceptor> a,
                                    std::uint32_t targetIp, std::uint16_t targetPort) {
    for (;;) {
        auto [ec, s] = co_await a->async_accept(kTuple);
        if (ec) {
            if (!a->is_open() || ec == asio::error::operation_aborted) break;
            qvlog::Warning("Listen.Accept failed,err:{}", ec.message());
            asio::steady_timer pause(c->server.io(), c->server.timings().acceptRetryPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        error_code lec;
        const auto local = s.local_endpoint(lec);
        qvlog::Debug("new connect:{}", lec ? std::string() : EndpointText(local));
        if (c->gone) break;
        const auto key = c->AllocKey();
        if (!key) {
            qvlog::Warning("no free keys");
            s.close(lec);  // nothing can carry it
            continue;
        }
        s.non_blocking(true, lec);  // the reader writes to it without waiting
        auto v = std::make_shared<tcp::socket>(std::move(s));
        auto q = std::make_shared<FrameQueue>(c->server.io().get_executor(), kVisitorQueueBytes);
        q->SetStallLimit(c->server.timings().visitorWriteLimit);
        q->SetBudget(PeerQueueBudget());
        c->keys[*key] = Visitor{v, q, nullptr, {}};
        qvlog::Debug("new connect id: {}, key: {}", c->address, *key);
        asio::co_spawn(c->server.io(), [q, v]() -> asio::awaitable<void> { co_await q->Run(*v); },
                       asio::detached);
        asio::co_spawn(c->server.io(), VisitorRelay(c, *key, v, q, targetIp, targetPort),
                       asio::detached);
    }
}

// A port at its cap of sources: the longest idle are forgotten, and the client closes their
// target sockets, so a flood of new source addresses holds no more than the cap there.
void ForgetIdleSources(Client& c, UdpPort& p) {
    std::vector<std::pair<platform::Clock::Instant, udp::endpoint>> idle;
    idle.reserve(p.sources.size());
    for (const auto& [source, key] : p.sources) idle.emplace_back(p.lastSeen[key], source);
    const auto drop = platform::MostIdle(std::move(idle), platform::EvictBatch(kUdpSourcesPerPort));
    qvlog::Warning("udp port {}: {} sources, the {} idle longest forgotten", p.port, p.sources.size(),
                   drop.size());
    for (const auto& source : drop) {
        auto it = p.sources.find(source);
        if (it == p.sources.end()) continue;
        const auto key = it->second;
        p.lastSeen.erase(key);
        c.keys.erase(key);
        p.sources.erase(it);
        std::vector<std::uint8_t> f;
        AppendClose(f, key);
        c.PushNow(std::move(f));
    }
}

asio::awaitable<void> UdpSweep(std::shared_ptr<Client> c, std::shared_ptr<UdpPort> p) {
    auto& server = c->server;
    asio::steady_timer t(server.io());
    while (!p->closed && !c->gone) {
        t.expires_after(server.timings().udpSweep);
        co_await t.async_wait(kTuple);
        if (p->closed || c->gone) break;
        const auto now = server.clock().Steady();
        for (auto it = p->sources.begin(); it != p->sources.end();) {
            const auto key = it->second;
            if (now - p->lastSeen[key] < server.timings().udpIdle) {
                ++it;
                continue;
            }
            p->lastSeen.erase(key);
            c->keys.erase(key);
            it = p->sources.erase(it);
            std::vector<std::uint8_t> f;
            AppendClose(f, key);  // the client closes its target socket of this source
            c->PushNow(std::move(f));
        }
    }
}

asio::awaitable<void> UdpReceiveLoop(std::shared_ptr<Client> c, std::shared_ptr<UdpPort> p) {
    std::vector<std::uint8_t> buf(kUdpReceive);
    for (;;) {
        udp::endpoint source;
        auto [ec, n] = co_await p->socket.async_receive_from(asio::buffer(buf), source, kTuple);
        if (ec) {
            qvlog::Error("Error reading:{}", ec.message());
            if (p->closed || ec == asio::error::operation_aborted || !p->socket.is_open()) break;
            continue;
        }
        if (c->gone || p->closed) break;
        if (n > kChunk) {
            qvlog::Warning("udp datagram of {} bytes from {}:{} dropped, more than {}", n,
                           source.address().to_string(), source.port(), kChunk);
            continue;
        }
        std::uint16_t key = 0;
        if (auto it = p->sources.find(source); it != p->sources.end()) {
            key = it->second;
        } else {
            if (p->sources.size() >= kUdpSourcesPerPort) ForgetIdleSources(*c, *p);
            const auto k = c->AllocKey();
            if (!k) {
                qvlog::Warning("no free keys");
                continue;
            }
            key = *k;
            c->keys[key] = Visitor{nullptr, nullptr, p, source};
            p->sources[source] = key;
            qvlog::Debug("{} new connect:{}, {}:{}", key, p->port, source.address().to_string(),
                         source.port());
        }
        p->lastSeen[key] = c->server.clock().Steady();
        std::vector<std::uint8_t> f;
        AppendDataToClient(f, true, key, p->targetIp, p->targetPort, std::span(buf.data(), n));
        if (!co_await c->out->Push(std::move(f))) {
            qvlog::Warning("encrypt write err:{}", "connection closed");
            break;
        }
    }
}

void SendMappingStatus(Client& c, std::uint16_t status, std::uint16_t id, std::uint16_t port) {
    std::vector<std::uint8_t> f;
    AppendMappingStatus(f, status, id, port);
    c.PushNow(std::move(f));
}

bool PortAllowed(const TunnelServer& s, const Client& c, std::uint16_t port) {
    if (!c.portScope.empty()) return core::IsPortInRange(port, c.portScope);
    return port >= 1024 && !s.OwnPort(port);
}

std::uint16_t PickPort(const TunnelServer& s, const Client& c) {
    if (!c.portScope.empty()) return core::GetValidPort(c.portScope);
    for (int tries = 0; tries < 64; ++tries) {
        const auto p = core::GetValidPort("");
        if (p == 0) return 0;
        if (p >= 1024 && !s.OwnPort(p)) return p;
    }
    return 0;
}

// The local relay's pool entry of a mapping.
ControlInfo InfoOf(const Client& c, std::uint16_t port, const MappingRequest& r, std::int64_t now) {
    return ControlInfo{c.controlToken, c.bindUsername, c.address, port,
                       IpIntToString(r.targetIp), r.targetPort, static_cast<std::uint8_t>(r.udp),
                       now};
}

std::string PoolLine(const Client& c, const char* verb, const ControlInfo& i) {
    return fmt::format("+++++++++++++++++++[{}] {} controlKey={}, lport={}, cip={}, cport={}, proto={}",
                       c.address, verb, MaskedControlKey(c.controlToken, c.bindUsername),
                       i.ListenPort, i.ConnectIP, i.ConnectPort, i.Protocol);
}

std::string InfoText(const ControlInfo& i) {
    return fmt::format("{{{} {} {} {} {} {} {} {}}}", std::string(i.ControlToken.size(), '*'),
                       i.BindUsername, i.LocalConn, i.ListenPort, i.ConnectIP, i.ConnectPort,
                       i.Protocol, i.CreateTime);
}

void UpdateControlInfo(Client& c, std::uint16_t port, const MappingRequest& r) {
    const auto info = InfoOf(c, port, r, UnixNow(c.server.clock()));
    qvlog::Info("{}", PoolLine(c, "update", info));
    const auto shown = MaskedControlKey(c.controlToken, c.bindUsername);
    switch (c.server.pool().Update(c.controlKey, info)) {
        case ControlPoolTable::Entry::NoRecord:
            qvlog::Error("ControlPool for token: {} is unexist", shown);
            break;
        case ControlPoolTable::Entry::Exists:
            qvlog::Info("found existing ControlInfo for controlKey: {}", shown);
            break;
        case ControlPoolTable::Entry::Added:
            qvlog::Info("Added new ControlInfo for controlKey: {}", shown);
            break;
    }
}

void RemoveControlInfo(Client& c, std::uint16_t port, const MappingRequest& r) {
    const auto info = InfoOf(c, port, r, 0);
    qvlog::Info("{}", PoolLine(c, "remove", info));
    const auto shown = MaskedControlKey(c.controlToken, c.bindUsername);
    if (c.server.pool().Remove(c.controlKey, info) > 0)
        qvlog::Info("remove ControlInfo for controlKey: {}, info:{}", shown, InfoText(info));
    else
        qvlog::Warning("not found ControlInfo for controlKey: {}, info:{}", shown, InfoText(info));
}

asio::awaitable<void> ListenPort(std::shared_ptr<Client> c, MappingRequest r) {
    if (c->gone) co_return;
    std::uint16_t port = r.port;
    if (port != 0 && !PortAllowed(c->server, *c, port)) {
        SendMappingStatus(*c, kMappingOutOfScope, r.id, port);
        co_return;
    }
    if (c->mappingNum != 0 && c->tcpPorts.size() + c->udpPorts.size() >= c->mappingNum) {
        SendMappingStatus(*c, kMappingNoFreePort, r.id, 0);
        co_return;
    }
    if (port == 0) {
        port = PickPort(c->server, *c);
        if (port == 0) {
            SendMappingStatus(*c, kMappingNoFreePort, r.id, 0);
            co_return;
        }
    }
    auto& io = c->server.io();
    const bool local = c->server.local();
    if (local) UpdateControlInfo(*c, port, r);  // UDP entries stay until the record goes
    error_code ec;
    if (r.udp) {
        auto p = std::make_shared<UdpPort>(io);
        p->port = port;
        p->targetIp = r.targetIp;
        p->targetPort = r.targetPort;
        p->socket.open(udp::v4(), ec);
        if (!ec) p->socket.bind(udp::endpoint(udp::v4(), port), ec);
        if (ec || c->udpPorts.contains(port)) {
            qvlog::Error("Listen server failed,err:{}", ec ? ec.message() : "port in use");
            SendMappingStatus(*c, kMappingListenFailed, r.id, port);
            co_return;
        }
        if (c->gone) {
            qvlog::Warning("id: {} is nil", c->address);
            co_return;
        }
        SendMappingStatus(*c, kMappingListening, r.id, port);
        qvlog::Info("Listen udp {} success", port);
        c->udpPorts[port] = p;
        asio::co_spawn(io, UdpSweep(c, p), asio::detached);
        co_await UdpReceiveLoop(c, p);
        if (auto it = c->udpPorts.find(port); it != c->udpPorts.end() && it->second == p) {
            CloseUdpPort(*c, p);
            c->udpPorts.erase(it);
        }
        co_return;
    }
    auto a = std::make_shared<tcp::acceptor>(io);
    a->open(tcp::v4(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        qvlog::Error("Listen tcp server failed,err:{}", ec.message());
        SendMappingStatus(*c, kMappingListenFailed, r.id, port);
        if (local) RemoveControlInfo(*c, port, r);
        co_return;
    }
    if (c->gone) {
        qvlog::Warning("id: {} is nil", c->address);
        if (local) RemoveControlInfo(*c, port, r);
        co_return;
    }
    SendMappingStatus(*c, kMappingListening, r.id, port);
    qvlog::Info("Listen tcp {} success", port);
    c->tcpPorts[port] = a;
    co_await TcpAcceptLoop(c, a, r.targetIp, r.targetPort);
    if (local) RemoveControlInfo(*c, port, r);
    CloseTcpPort(a);
    if (auto it = c->tcpPorts.find(port); it != c->tcpPorts.end() && it->second == a)
        c->tcpPorts.erase(it);
}

// A visitor that lets its own queue overflow, or whose write failed, is closed: its relay
// ends and sends the close frame. The reader never waits on one visitor.
void DropVisitor(const std::shared_ptr<tcp::socket>& stream) {
    qvlog::Warning("decrypt write error:{}", "the visitor does not keep up: closed");
    error_code ignored;
    stream->close(ignored);
}

// Past its bound the reader holds back a while, as a blocking write would: a visitor that
// keeps draining is not cut for a burst on a busy machine; one that does not is, after it.
asio::awaitable<void> AwaitVisitorRoom(const Client& c, const FrameQueue& q, std::size_t n) {
    co_await AwaitRoom(q, n, c.server.timings().visitorOverflowGrace);
}

// A run of stream data for one visitor: written at once, or queued for it.
asio::awaitable<void> RunToVisitor(std::shared_ptr<Client> c, const DataRun& run) {
    auto it = c->keys.find(run.key);
    if (it == c->keys.end()) {
        qvlog::Warning("key:{} unexist", run.key);
        co_return;
    }
    const auto stream = it->second.stream;
    const auto queue = it->second.toVisitor;
    if (!stream || !queue) co_return;
    co_await AwaitVisitorRoom(*c, *queue, run.size);
    if (queue->Closed()) co_return;  // ended meanwhile
    if (!WriteOrQueue(*stream, *queue, run.data, run.size)) {
        DropVisitor(stream);
        co_return;
    }
    co_await CountUsage(c, run.size);
}

asio::awaitable<void> DataToVisitor(std::shared_ptr<Client> c, const DataToServer& d) {
    auto it = c->keys.find(d.key);
    if (it == c->keys.end()) {
        qvlog::Warning("key:{} unexist", d.key);
        co_return;
    }
    const Visitor v = it->second;  // the entry may go while the write waits
    if (d.udp) {
        if (!v.dgram) co_return;
        auto [ec, n] = co_await v.dgram->socket.async_send_to(asio::buffer(d.data.data(), d.data.size()),
                                                            v.source, kTuple);
        if (ec) {
            fmt::print("Error replying: {}\n", ec.message());
            co_return;
        }
        v.dgram->lastSeen[d.key] = c->server.clock().Steady();
    } else {
        if (!v.stream || !v.toVisitor) co_return;
        const std::span<const std::uint8_t> one[] = {d.data};
        co_await AwaitVisitorRoom(*c, *v.toVisitor, d.data.size());
        if (v.toVisitor->Closed()) co_return;  // ended meanwhile
        if (!WriteOrQueue(*v.stream, *v.toVisitor, one, d.data.size())) {
            DropVisitor(v.stream);
            co_return;
        }
    }
    co_await CountUsage(c, d.data.size());
}

// The client's target of this key ended: the visitor learns it by our end of stream, after
// the bytes written so far; its relay closes it and answers with a close frame.
void CloseVisitor(Client& c, std::uint16_t key) {
    qvlog::Debug("[{}], key={} close", int{kClose}, key);
    auto it = c.keys.find(key);
    if (it == c.keys.end()) return;
    if (it->second.stream) {
        it->second.toVisitor->Finish();  // the end follows what is still queued
        return;
    }
    if (auto p = it->second.dgram) {  // a UDP source: its next datagram gets a new key
        p->sources.erase(it->second.source);
        p->lastSeen.erase(key);
    }
    c.keys.erase(it);
}

asio::awaitable<void> HandleFrame(std::shared_ptr<Client> c, std::span<const std::uint8_t> payload) {
    const bool local = c->server.local();
    const auto message = ParseMessage(payload, local ? kLocalMappingRequestMin : kMappingRequestMin);
    if (const auto* e = std::get_if<SizeError>(&message)) {
        qvlog::Error("tunnel size error, method={}, count={}", e->kind, e->count);
    } else if (const auto* r = std::get_if<MappingRequest>(&message)) {
        qvlog::Debug("[{}], id={}, mid={}, lport={}, cip={}, cport={}, proto={}", 11, c->address,
                     r->id, r->port, IpIntToString(r->targetIp), r->targetPort, r->udp);
        asio::co_spawn(c->server.io(), ListenPort(c, *r), asio::detached);
    } else if (const auto* d = std::get_if<DataToServer>(&message)) {
        co_await DataToVisitor(c, *d);
    } else if (const auto* k = std::get_if<CloseKey>(&message)) {
        CloseVisitor(*c, k->key);
    } else if (const auto* m = std::get_if<MappingStatus>(&message)) {
        qvlog::Debug("[{}], status={}, mid={} lport={}", 16, m->status, m->id, m->port);
        if (m->status == kMappingClose) {
            qvlog::Info("receive client close mapping");
            if (auto it = c->tcpPorts.find(m->port); it != c->tcpPorts.end()) {
                CloseTcpPort(it->second);
                c->tcpPorts.erase(it);
            }
            if (auto it = c->udpPorts.find(m->port); it != c->udpPorts.end()) {
                CloseUdpPort(*c, it->second);
                c->udpPorts.erase(it);
            }
        } else {
            qvlog::Debug("not found MAPPINGSTATUS");
        }
    } else if (local) {
        qvlog::Debug("unsupport[{}]", payload.empty() ? 0 : KindOf(payload[0]));
    } else {
        qvlog::Debug("not support[{}]", payload.empty() ? 0 : KindOf(payload[0]));
    }
}

asio::awaitable<void> ReadTunnel(std::shared_ptr<Client> c) {
    FrameReader reader;
    DataRun run;
    std::string why = "EOF";
    for (;;) {
        auto block = co_await c->link->Next();
        if (block.ec) {
            why = block.ec.message();
            break;
        }
        std::span<const std::uint8_t> in(block.data.get(), block.size);
        bool broken = false;
        while (!in.empty() && !c->gone) {
            // Whole data frames of one visitor leave in one write, straight from the block.
            if (TakeDataRun(reader, in, kDataToServer, TunnelLink::kBlockBytes, run)) {
                co_await RunToVisitor(c, run);
                in = in.subspan(run.used);
                continue;
            }
            auto used = reader.Put(in);
            if (!used) {
                why = used.error().message;
                broken = true;
                break;
            }
            in = in.subspan(*used);
            if (!reader.Done()) continue;
            co_await HandleFrame(c, reader.Payload());
            reader.Next();
        }
        c->link->Release(std::move(block));
        if (broken || c->gone) break;
    }
    qvlog::Warning("decrypt read error:{}", why);
    c->server.Drop(c);
}

// Reads the opening object within the time limit; nullopt after logging why not.
asio::awaitable<std::optional<OpeningObject>> ReadOpening(tcp::socket& s,
                                                          std::chrono::milliseconds limit) {
    OpeningReader reader;
    std::vector<std::uint8_t> buf(kOpeningLimit);
    asio::steady_timer deadline(s.get_executor(), limit);
    while (!reader.Done()) {
        auto r = co_await (s.async_read_some(asio::buffer(buf), kTuple) || deadline.async_wait(kTuple));
        if (r.index() == 1) {
            qvlog::Error("get client token failed:{}", "i/o timeout");
            co_return std::nullopt;
        }
        auto [ec, n] = std::get<0>(r);
        if (ec) {
            qvlog::Error("get client token failed:{}", ec.message());
            co_return std::nullopt;
        }
        auto used = reader.Put(std::span(buf.data(), n));
        if (!used) {
            qvlog::Error("parse user token failed:{}", used.error().message);
            co_return std::nullopt;
        }
        if (reader.Done() && *used < n) {
            qvlog::Error("parse user token failed:{}", "bytes after the opening object");
            co_return std::nullopt;
        }
    }
    auto o = reader.Object();
    if (!o) {
        qvlog::Error("parse user token failed:{}", o.error().message);
        co_return std::nullopt;
    }
    co_return *o;
}

// A refusal at the door: one status frame, then the close.
asio::awaitable<void> Refuse(tcp::socket& s, std::uint16_t status) {
    const auto f = StatusFrame(status);
    asio::steady_timer limit(s.get_executor(), std::chrono::seconds(5));
    co_await (asio::async_write(s, asio::buffer(f), kTuple) || limit.async_wait(kTuple));
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

asio::awaitable<void> AdmitClient(TunnelServer& server, tcp::socket s,
                                  std::shared_ptr<tcp::acceptor> listener,
                                  std::map<std::string, std::shared_ptr<Client>>& clients) {
    error_code ec;
    const auto remote = s.remote_endpoint(ec);
    if (ec) co_return;
    const std::string address = EndpointText(remote);
    qvlog::Info("connect client {}", address);
    SetKeepalive(s, server.timings());
    auto opening = co_await ReadOpening(s, server.timings().openingTimeout);
    if (!opening) {
        s.close(ec);
        co_return;
    }
    if (!listener->is_open()) {  // the server stopped while the object came in
        s.close(ec);
        co_return;
    }
    qvlog::Info("get client token:{}", Masked(*opening));
    auto c = std::make_shared<Client>(server, std::move(s), address);
    c->token = (*opening)["token"];
    if (server.local()) {
        c->controlToken = (*opening)["controlToken"];
        c->bindUsername = (*opening)["bindUsername"];
        c->controlKey = ControlKey(c->controlToken, c->bindUsername);
    } else {
        qvlog::Debug("-----------client:{{Address:{} Token:{}}}", address, std::string(c->token.size(), '*'));
    }
    if (auto old = clients.find(address); old != clients.end()) server.Drop(old->second);
    clients[address] = c;
    core::TemplateConfig t;
    const auto admission = server.templates().Admit(c->token, address, c, &t);
    if (admission != Admission::Admitted) {
        clients.erase(address);
        if (admission == Admission::Limit) {
            qvlog::Error("connect reach max num:{}", t.ConnectNum);
            co_await Refuse(c->conn, kStatusConnectLimit);
        } else {
            qvlog::Error("client token error:{{Address:{} Token:{}}}", address,
                         std::string(c->token.size(), '*'));
            co_await Refuse(c->conn, kStatusTokenError);
        }
        co_return;
    }
    c->templateName = t.Token;
    c->uploadSpeed = t.UploadSpeed;
    c->downloadSpeed = t.DownloadSpeed;
    c->portScope = t.PortScope;
    c->mappingNum = t.MappingNum;
    if (server.local()) {
        const auto now = UnixNow(server.clock());
        ControlPoolRecord r{c->controlToken, c->bindUsername, address, (*opening)["osType"], "",
                            (*opening)["platform"], (*opening)["kernelArch"], (*opening)["version"],
                            now, server.pool().ExternalIP(), {}};
        const auto shown = MaskedControlKey(c->controlToken, c->bindUsername);
        switch (server.pool().AddClient(c->controlKey, std::move(r), now)) {
            case ControlPoolTable::Added::Created:
                qvlog::Info("Created new ControlPool for controlKey: {}", shown);
                break;
            case ControlPoolTable::Added::Full:
                qvlog::Warning("ControlPool is full, controlKey: {} not kept", shown);
                break;
            case ControlPoolTable::Added::Kept: break;
        }
    }
    if (c->gone) co_return;  // dropped while admitted (a new connection from its address)
    c->link = std::make_shared<TunnelLink>(std::move(c->conn), c->out);
    c->link->Start();
    co_await ReadTunnel(c);
}

asio::awaitable<void> AcceptClients(TunnelServer& server, std::shared_ptr<tcp::acceptor> listener,
                                    std::map<std::string, std::shared_ptr<Client>>& clients) {
    for (;;) {
        auto [ec, s] = co_await listener->async_accept(kTuple);
        if (ec) {
            if (!listener->is_open() || ec == asio::error::operation_aborted) {
                qvlog::Error("accept failed:{}", ec.message());
                co_return;
            }
            qvlog::Warning("accept failed:{}", ec.message());
            asio::steady_timer pause(server.io(), server.timings().acceptRetryPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(server.io(), AdmitClient(server, std::move(s), listener, clients), asio::detached);
    }
}

}  // namespace

TunnelServer::TunnelServer(Templates& templates, platform::Clock& clock, TunnelTimings timings,
                           ServerKind kind)
    : kind_(kind), templates_(templates), clock_(clock), timings_(timings) {
    thread_ = std::jthread([this] {
        auto work = asio::make_work_guard(io_);
        io_.run();
    });
}

TunnelServer::~TunnelServer() {
    // Closed first: their links answer the waiting reads on this io_context while it runs.
    CloseAllOnIo();
    io_.stop();
}

void TunnelServer::Drop(const std::shared_ptr<Client>& c) {
    if (c->gone) return;
    c->gone = true;
    if (auto it = clients_.find(c->address); it != clients_.end() && it->second == c)
        clients_.erase(it);
    error_code ignored;
    for (auto& [key, v] : c->keys)
        if (v.stream) v.stream->close(ignored);
    c->keys.clear();
    for (auto& [port, a] : c->tcpPorts) CloseTcpPort(a);
    c->tcpPorts.clear();
    for (auto& [port, p] : c->udpPorts) CloseUdpPort(*c, p);
    c->udpPorts.clear();
    templates_.RemoveConnect(c->templateName.empty() ? c->token : c->templateName, c->address,
                             c.get());
    c->out->Close();
    if (c->link) c->link->Close();
    c->conn.shutdown(tcp::socket::shutdown_both, ignored);
    c->conn.close(ignored);
}

bool TunnelServer::OwnPort(std::uint16_t port) const {
    return core::Settings().Read([&](const TotalAllData& s) {
        return port == s.BasicData.WebPort || port == s.BasicData.HttpsWebPort ||
               port == s.TunnelServer.ListenPort || port == s.LocalTunnelServer.ListenPort ||
               port == s.P2PServer.ServerListenPort;
    });
}

void TunnelServer::CloseAllOnIo() {
    std::promise<void> done;
    asio::post(io_, [&] {
        if (listener_) {
            error_code ignored;
            listener_->close(ignored);
        }
        auto clients = clients_;
        for (auto& [address, c] : clients) Drop(c);
        done.set_value();
    });
    done.get_future().wait();
}

core::TunnelServer TunnelServer::Record() const {
    if (!local()) return core::Settings().Get(&TotalAllData::TunnelServer);
    const auto r = core::Settings().Get(&TotalAllData::LocalTunnelServer);
    return core::TunnelServer{r.Index, r.ListenPort, r.Switch, r.Status, r.TemplateConfig};
}

void TunnelServer::SetStatus(const std::string& text) {
    (void)core::Settings().Mutate([&](TotalAllData& s) {
        (local() ? s.LocalTunnelServer.Status : s.TunnelServer.Status) = text;
    });
}

std::string TunnelServer::ServiceID() const {
    std::lock_guard lock(serviceIdMutex_);
    return localServiceID_;
}

void TunnelServer::StartServer() {
    if (local()) return StartLocalServer();
    templates_.Load(Record().TemplateConfig);
    const auto record = Record();
    if (record.Switch) StartupServer(record.ListenPort);
}

void TunnelServer::StartLocalServer() {
    auto id = core::GetXmlID();
    if (!id) {
        qvlog::Error("get xml id error:{}\n", id.error().message);
        return;
    }
    {
        std::lock_guard lock(serviceIdMutex_);
        localServiceID_ = *id;
    }
    pool_.Clear();
    // Looked up once, here, so no accept ever waits on the echo services.
    ipLookup_ = std::jthread([this] { pool_.SetExternalIP(core::GetExternalIP()); });
    const auto record = Record();
    templates_.Load(record.TemplateConfig);
    if (record.Switch) StartupServer(record.ListenPort);
    SweepPool();
}

void TunnelServer::SweepPool() {
    auto timer = std::make_shared<asio::steady_timer>(io_, timings_.poolSweep);
    timer->async_wait([this, timer](error_code ec) {
        if (ec) return;
        std::set<std::string> live;
        for (const auto& [address, c] : clients_) live.insert(c->controlKey);
        if (const auto gone = pool_.Sweep(UnixNow(clock_), live); gone > 0)
            qvlog::Info("{} idle control records removed", gone);
        SweepPool();
    });
}

OpAnswer TunnelServer::StartupServer(std::uint16_t port) {
    std::lock_guard lock(tunnelServerOpsMutex_);
    if (local() && (port == 0 || port == 65535)) {
        qvlog::Error("Listen local tunnel tcp server failed,port:{} err", port);
        return {1, "Listen local tunnel tcp server failed, port err"};
    }
    auto a = std::make_shared<tcp::acceptor>(io_);
    error_code ec;
    a->open(tcp::v4(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const auto text = fmt::format("listen tcp 0.0.0.0:{}: {}", port, ec.message());
        if (local())
            qvlog::Error("Listen local tunnel tcp server failed,err:{}", text);
        else
            qvlog::Error("Listen tcp server failed,err:{}", text);
        SetStatus(text);
        return {1, text};
    }
    if (local())
        qvlog::Info("Listen local tunnel tcp {} server", port);
    else
        qvlog::Info("Listen tcp {} server", port);
    SetStatus("运行中");
    listener_ = a;
    asio::co_spawn(io_, AcceptClients(*this, a, clients_), asio::detached);
    return {0, "success"};
}

OpAnswer TunnelServer::UpdateServer(std::uint16_t port) {
    const auto before = Record();
    const auto name = templates_.RecordName();
    if (core::PortUse(before.ListenPort)) return {1, "port is used, please stop service"};
    if (core::PortUse(port)) return {1, "port is occupied"};
    if (auto s = templates_.SaveRecord([](core::TunnelServer&) {}); !s) {
        qvlog::Error("UpdateDBByOne {} error:{}", name, s.error().message);
        return {1, s.error().message};
    }
    if (auto a = StartupServer(port); a.code != 0) return a;
    if (!before.Switch || before.ListenPort != port) {
        if (auto s = templates_.SaveRecord([&](core::TunnelServer& r) {
                r.Switch = true;
                r.ListenPort = port;
            });
            !s) {
            qvlog::Error("UpdateDBByOne {} error:{}", name, s.error().message);
            return {1, s.error().message};
        }
    }
    if (!local()) ReportPorts();
    return {0, "success"};
}

OpAnswer TunnelServer::StopServer(std::uint16_t port) {
    {
        std::lock_guard lock(tunnelServerOpsMutex_);
        CloseAllOnIo();
        listener_.reset();
    }
    if (core::PortUse(port)) {
        (void)core::Settings().Mutate([&](TotalAllData& s) {
            (local() ? s.LocalTunnelServer.Switch : s.TunnelServer.Switch) = false;
        });
        return {1, "port is used, close service failed"};
    }
    auto saved = templates_.SaveRecord([](core::TunnelServer& r) {
        r.Switch = false;
        r.Status = "已停止";
    });
    if (!local()) ReportPorts();
    if (!saved) {
        qvlog::Error("UpdateDBByOne {} error:{}", templates_.RecordName(), saved.error().message);
        return {1, saved.error().message};
    }
    return {0, "success"};
}

TunnelServer& Server() {
    static const bool wired = [] {
        SetUpdateLocalServer([](bool retry) { (void)relay::dataserver::UpdateLocalServer(retry); });
        return true;
    }();
    (void)wired;
    static auto* templates = new Templates(SettingsTemplateStore(), platform::SystemClock());
    static auto* server = new TunnelServer(*templates, platform::SystemClock(), ProcessTunnelTimings());
    return *server;
}

}  // namespace qvhub::tunnel

namespace qvhub::tunnel {

TunnelServer& LocalServer() {
    static auto* templates = new Templates(SettingsLocalTemplateStore(), platform::SystemClock());
    static auto* server = new TunnelServer(*templates, platform::SystemClock(),
                                           ProcessTunnelTimings(), ServerKind::Local);
    return *server;
}

}  // namespace qvhub::tunnel
