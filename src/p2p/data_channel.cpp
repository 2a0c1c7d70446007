#include "p2p/data_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <array>

#include "core/log.h"
#include "platform/dial.h"
#include "platform/idle_evict.h"
#include "platform/read_ahead.h"
#include "tunnel/frame.h"
#include "tunnel/link.h"
#include "tunnel/stream_read.h"

namespace qvhub::p2p {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using boost::system::error_code;

namespace {
// A datagram buffer that can hold more than a chunk, so an oversize datagram is seen whole
// and dropped rather than cut.
constexpr std::size_t kDatagramBuffer = 65536;

}  // namespace

DataChannel::DataChannel(asio::any_io_executor ex, ChannelLimits limits, ResultHook result)
    : ex_(ex),
      limits_(limits),
      result_(std::move(result)),
      sweep_(ex, asio::steady_timer::time_point::max()) {}

std::optional<std::uint16_t> DataChannel::TakeId() {
    if (listenPool_.size() >= 65536) return std::nullopt;
    while (listenPool_.contains(nextId_)) ++nextId_;
    return nextId_++;
}

bool DataChannel::Send(std::vector<std::uint8_t> frame) {
    return out_ && out_->PushNow(std::move(frame));
}

asio::awaitable<bool> DataChannel::SendData(std::vector<std::uint8_t> frame) {
    auto out = out_;
    if (!out) co_return false;
    const bool sent = co_await out->Push(std::move(frame));
    co_return sent;
}

std::string DataChannel::Listen(const MappingConfig& m) {
    CloseListener(m.name);
    const auto ip = tunnel::StringIpToInt(m.connectIP);
    error_code ec;
    if (m.udp) {
        auto socket = std::make_shared<udp::socket>(ex_);
        socket->open(udp::v4(), ec);
        if (!ec) socket->bind(udp::endpoint(udp::v4(), m.listenPort), ec);
        if (ec) {
            qvlog::Error("Listen udp server failed,err:{}", ec.message());
            result_(m.name, "listen error");
            return "listen error";
        }
        listeners_[m.name] = Listener{nullptr, socket};
        result_(m.name, "success");
        asio::co_spawn(ex_, UdpLoop(shared_from_this(), m.name, socket, ip, m.connectPort), asio::detached);
        return "success";
    }
    auto acceptor = std::make_shared<tcp::acceptor>(ex_);
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(tcp::v4(), m.listenPort), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        qvlog::Error("Listen tcp server failed,err:{}", ec.message());
        result_(m.name, "listen error");
        return "listen error";
    }
    listeners_[m.name] = Listener{acceptor, nullptr};
    result_(m.name, "success");
    asio::co_spawn(ex_, AcceptLoop(shared_from_this(), m.name, acceptor, ip, m.connectPort), asio::detached);
    return "success";
}

void DataChannel::CloseListener(const std::string& name) {
    auto it = listeners_.find(name);
    if (it == listeners_.end()) return;
    error_code ec;
    if (it->second.acceptor) it->second.acceptor->close(ec);
    if (it->second.socket) it->second.socket->close(ec);
    listeners_.erase(it);
}

void DataChannel::Attach(std::shared_ptr<tcp::socket> channel) {
    if (closed_ || out_) return;
    // The channel is written on the link thread through a socket of its own, so its copies
    // run beside those of the carried sockets on this thread.
    // A failed write ends the channel's reads too, as it would on one socket: the writer's end
    // shuts the connection down through `ends`, a descriptor of its own (the writer's may be
    // closed by then). Nothing is posted back here, as this thread's io_context may be gone.
    auto writer = std::make_shared<tcp::socket>(platform::DuplicateOnto(tunnel::LinkIo(), *channel));
    auto ends = std::make_shared<tcp::socket>(platform::DuplicateOnto(tunnel::LinkIo(), *channel));
    out_ = std::make_shared<tunnel::FrameQueue>(tunnel::LinkIo().get_executor(), 1024 * 1024);
    asio::co_spawn(tunnel::LinkIo(), [q = out_, writer, ends]() -> asio::awaitable<void> {
        co_await q->Run(*writer);
        platform::ShutDownAndClose(*ends);
    }, asio::detached);
    asio::co_spawn(ex_, SweepUdp(shared_from_this()), asio::detached);
}

void DataChannel::Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    for (auto& [name, l] : listeners_) {
        if (l.acceptor) l.acceptor->close(ec);
        if (l.socket) l.socket->close(ec);
    }
    listeners_.clear();
    for (auto& [id, c] : listenPool_) {
        if (c.conn) c.conn->close(ec);
        if (c.toLocal) c.toLocal->Close();
    }
    listenPool_.clear();
    udpIds_.clear();
    for (auto& [id, c] : connectPool_) {
        if (c.conn) c.conn->close(ec);
        if (c.toTarget) c.toTarget->Close();
        CloseUdpTarget(c);
    }
    connectPool_.clear();
    udpCounts_.clear();
    if (out_) out_->Close();
    sweep_.cancel();
}

asio::awaitable<void> DataChannel::AcceptLoop(std::shared_ptr<DataChannel> self, std::string name,
                                              std::shared_ptr<tcp::acceptor> acceptor, std::uint32_t ip,
                                              std::uint16_t port) {
    for (;;) {
        error_code ec;
        auto conn = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            qvlog::Error("Listen.Accept failed,err:{}", ec.message());
            // A listener of the same name that replaced this one keeps its own result.
            auto it = self->listeners_.find(name);
            if (it == self->listeners_.end() || it->second.acceptor == acceptor) self->result_(name, "failed");
            if (it != self->listeners_.end() && it->second.acceptor == acceptor) self->listeners_.erase(it);
            acceptor->close(ec);
            co_return;
        }
        auto id = self->TakeId();
        if (!id) {
            conn.close(ec);
            continue;
        }
        qvlog::Debug("{} new connect:{}", *id, fmt::streamed(conn.local_endpoint(ec)));
        conn.set_option(tcp::no_delay(true), ec);
        conn.non_blocking(true, ec);  // the channel's reader writes to it without waiting
        auto socket = std::make_shared<tcp::socket>(std::move(conn));
        auto toLocal = std::make_shared<tunnel::FrameQueue>(self->ex_, self->limits_.peerQueueBytes);
        toLocal->SetStallLimit(self->limits_.writeStall);
        toLocal->SetBudget(tunnel::PeerQueueBudget());
        self->listenPool_[*id] = ListenConn{socket, toLocal, nullptr, {}, name, {}};
        asio::co_spawn(self->ex_, [toLocal, socket]() -> asio::awaitable<void> {
            co_await toLocal->Run(*socket);
        }, asio::detached);
        asio::co_spawn(self->ex_, ProcessListenData(self, *id, socket, ip, port), asio::detached);
    }
}

asio::awaitable<void> DataChannel::ProcessListenData(std::shared_ptr<DataChannel> self, std::uint16_t id,
                                                     std::shared_ptr<tcp::socket> conn, std::uint32_t ip,
                                                     std::uint16_t port) {
    // Read straight into the frames that go out.
    tunnel::StreamFrameReader stream([id, ip, port](std::size_t frames) {
        return tunnel::DataFrames::ToClient(false, id, ip, port, frames, kMappingOpenData);
    });
    for (;;) {
        auto r = co_await stream.Next(*conn);
        if (r.ec) {
            qvlog::Warning("encrypt read err:{}", r.ec == asio::error::eof ? "EOF" : r.ec.message());
            break;
        }
        if (!self->out_) {
            qvlog::Warning("write w is nil");
            break;
        }
        const bool sent = co_await self->SendData(std::move(r.frames));
        if (!sent) {
            qvlog::Warning("encrypt write err:{}", "channel closed");
            break;
        }
    }
    qvlog::Debug("------------------------close: {}", id);
    if (auto known = self->listenPool_.find(id); known != self->listenPool_.end() && known->second.conn == conn) {
        // What the target sent before it ended still reaches the client, within bounds.
        auto toLocal = known->second.toLocal;
        for (int i = 0; i < 2000 && toLocal->QueuedBytes() > 0 && !toLocal->Closed() && conn->is_open(); ++i) {
            asio::steady_timer t(self->ex_, std::chrono::milliseconds(5));
            error_code ignored;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    error_code ec;
    conn->close(ec);
    auto it = self->listenPool_.find(id);
    if (it == self->listenPool_.end() || it->second.conn != conn) {
        qvlog::Warning("id:{} unexist", id);
        co_return;
    }
    it->second.toLocal->Close();
    self->listenPool_.erase(it);
    std::vector<std::uint8_t> close;
    AppendIdFrame(close, kMappingClose, id);
    self->Send(std::move(close));
}

asio::awaitable<void> DataChannel::UdpLoop(std::shared_ptr<DataChannel> self, std::string name,
                                           std::shared_ptr<udp::socket> socket, std::uint32_t ip,
                                           std::uint16_t port) {
    std::vector<std::uint8_t> buf(kDatagramBuffer);
    for (;;) {
        udp::endpoint sender;
        error_code ec;
        const auto n = co_await socket->async_receive_from(asio::buffer(buf), sender,
                                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket->is_open()) {
            qvlog::Error("Error reading:{}", ec.message());
            co_return;
        }
        if (ec) {
            qvlog::Error("Error reading:{}", ec.message());
            continue;
        }
        if (n > tunnel::kChunk) {
            qvlog::Warning("p2p mapping {}: datagram of {} bytes from {} dropped (more than {})", name, n,
                           fmt::streamed(sender), tunnel::kChunk);
            continue;
        }
        const auto key = std::pair(name, sender);
        std::uint16_t id;
        if (auto known = self->udpIds_.find(key); known != self->udpIds_.end()) {
            id = known->second;
        } else {
            auto& count = self->udpCounts_[name];
            if (count >= self->limits_.udpSourcesPerMapping) self->ForgetIdleSenders(name);
            auto taken = self->TakeId();
            if (!taken) continue;
            id = *taken;
            self->listenPool_[id] = ListenConn{nullptr, nullptr, socket, sender, name, {}};
            self->udpIds_[key] = id;
            ++self->udpCounts_[name];
            qvlog::Debug("{} new connect:{}, {}", id, fmt::streamed(socket->local_endpoint(ec)),
                         fmt::streamed(sender));
        }
        self->listenPool_[id].last = std::chrono::steady_clock::now();
        if (!self->out_) continue;
        std::vector<std::uint8_t> frame;
        AppendOpenData(frame, true, id, ip, port, std::span(buf.data(), n));
        const bool sent = co_await self->SendData(std::move(frame));
        if (!sent) qvlog::Warning("encrypt write err:{}", "channel closed");
    }
}

asio::awaitable<void> DataChannel::SweepUdp(std::shared_ptr<DataChannel> self) {
    const auto every = std::max(self->limits_.udpIdle / 4, std::chrono::milliseconds(100));
    while (!self->closed_) {
        self->sweep_.expires_after(every);
        error_code ec;
        co_await self->sweep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->closed_) co_return;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = self->udpIds_.begin(); it != self->udpIds_.end();) {
            auto conn = self->listenPool_.find(it->second);
            if (conn != self->listenPool_.end() && now - conn->second.last < self->limits_.udpIdle) {
                ++it;
                continue;
            }
            it = self->ForgetSender(it);
        }
    }
}

// The listening side owns the id: the peer forgets its target socket too.
DataChannel::UdpIds::iterator DataChannel::ForgetSender(UdpIds::iterator it) {
    std::vector<std::uint8_t> close;
    AppendIdFrame(close, kMappingClose, it->second);
    Send(std::move(close));
    listenPool_.erase(it->second);
    if (auto c = udpCounts_.find(it->first.first); c != udpCounts_.end() && --c->second == 0) udpCounts_.erase(c);
    return udpIds_.erase(it);
}

// A mapping at its cap of senders: the longest idle go, so a flood of new source addresses
// never holds more than the cap.
void DataChannel::ForgetIdleSenders(const std::string& mapping) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, udp::endpoint>> idle;
    for (auto it = udpIds_.lower_bound(std::pair(mapping, udp::endpoint()));
         it != udpIds_.end() && it->first.first == mapping; ++it) {
        auto conn = listenPool_.find(it->second);
        idle.emplace_back(conn == listenPool_.end() ? std::chrono::steady_clock::time_point() : conn->second.last,
                          it->first.second);
    }
    const auto drop = platform::MostIdle(std::move(idle), platform::EvictBatch(limits_.udpSourcesPerMapping));
    qvlog::Warning("p2p mapping {}: {} UDP senders, the {} idle longest forgotten", mapping, udpCounts_[mapping],
                   drop.size());
    for (const auto& sender : drop)
        if (auto it = udpIds_.find(std::pair(mapping, sender)); it != udpIds_.end()) ForgetSender(it);
}

void DataChannel::CloseUdpTarget(ConnectConn& c) {
    if (!c.udpSocket) return;
    error_code ec;
    c.udpSocket->close(ec);
    c.udpSocket.reset();
    --udpTargets_;
}

// The connecting side at its cap of UDP target sockets: the longest idle are closed and
// reported, so whatever the peer sends, they never take the descriptors the rest needs.
void DataChannel::CloseIdleUdpTargets() {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint16_t>> idle;
    for (const auto& [id, c] : connectPool_)
        if (c.isUdp && c.udpSocket) idle.emplace_back(c.last, id);
    const auto drop = platform::MostIdle(std::move(idle), platform::EvictBatch(limits_.udpTargets));
    qvlog::Warning("p2p: {} UDP targets open, the {} idle longest closed", udpTargets_, drop.size());
    for (auto id : drop) {
        auto it = connectPool_.find(id);
        if (it == connectPool_.end()) continue;
        CloseUdpTarget(it->second);
        FailTarget(id, "too many UDP targets");
    }
}

void DataChannel::FailTarget(std::uint16_t id, const char* why) {
    auto it = connectPool_.find(id);
    if (it == connectPool_.end()) return;
    auto& c = it->second;
    if (c.state == ConnectConn::State::Failed) return;
    qvlog::Debug("p2p target of id {} ended: {}", id, why);
    c.state = ConnectConn::State::Failed;
    c.pending.clear();
    c.pendingBytes = 0;
    std::vector<std::uint8_t> frame;
    AppendIdFrame(frame, kMappingTargetClosed, id);
    Send(std::move(frame));
}

asio::awaitable<void> DataChannel::OnFrame(std::span<const std::uint8_t> payload) {
    const auto f = ParseMappingFrame(payload);
    if (!f) co_return;
    co_await Handle(*f);
}

asio::awaitable<void> DataChannel::OnRun(const MappingRun& run) {
    std::shared_ptr<tcp::socket> socket;
    std::shared_ptr<tunnel::FrameQueue> queue;
    if (run.kind == kMappingOpenData) {
        auto it = connectPool_.find(run.id);
        if (it != connectPool_.end() && it->second.state == ConnectConn::State::Open && !it->second.isUdp) {
            socket = it->second.conn;
            queue = it->second.toTarget;
        }
    } else if (auto it = listenPool_.find(run.id); it != listenPool_.end()) {
        socket = it->second.conn;
        queue = it->second.toLocal;
    }
    if (!socket || !queue) {  // a new id, a pending dial, a failed target: frame by frame
        for (const auto d : run.data) {
            const MappingFrame f{run.kind, false, run.id, run.targetIp, run.targetPort, d};
            co_await Handle(f);
        }
        co_return;
    }
    co_await PassOn(run.kind, run.id, socket, queue, run.data, run.size);
}

// A socket whose queue stays full past the grace (or failed) goes, and only it: the channel's
// reader never waits longer than that for one carried connection.
void DataChannel::DropSlowPeer(std::uint8_t kind, std::uint16_t id, tcp::socket& socket) {
    if (kind == kMappingOpenData) {
        qvlog::Warning("decrypt write err:{}\n", "target does not keep up: closed");
        FailTarget(id, "target does not keep up");
    } else {
        qvlog::Warning("decrypt write error:{}", "client does not keep up: closed");
    }
    error_code ec;
    socket.close(ec);
}

asio::awaitable<void> DataChannel::PassOn(std::uint8_t kind, std::uint16_t id, std::shared_ptr<tcp::socket> socket,
                                          std::shared_ptr<tunnel::FrameQueue> queue,
                                          std::span<const std::span<const std::uint8_t>> data, std::size_t size) {
    // A burst past the bound while the peer waits for a CPU is no reason to cut it: the reader
    // holds back, as a blocking write would, and drops the peer only if it does not drain.
    co_await tunnel::AwaitRoom(*queue, size, limits_.overflowGrace);
    if (closed_) co_return;
    if (!tunnel::WriteOrQueue(*socket, *queue, data, size)) DropSlowPeer(kind, id, *socket);
}

asio::awaitable<void> DataChannel::Handle(const MappingFrame& frame) {
    const auto* f = &frame;
    switch (f->kind) {
        case kMappingClose: {
            qvlog::Debug("[{}], id={} close", 4, f->id);
            auto it = connectPool_.find(f->id);
            if (it == connectPool_.end()) co_return;
            error_code ec;
            if (it->second.conn) it->second.conn->close(ec);
            if (it->second.toTarget) it->second.toTarget->Close();
            CloseUdpTarget(it->second);
            connectPool_.erase(it);
            co_return;
        }
        case kMappingTargetClosed: {
            auto it = listenPool_.find(f->id);
            if (it == listenPool_.end()) co_return;
            if (it->second.conn) {
                // Its reader ends, hands on what the target sent and sends the close frame.
                error_code ec;
                it->second.conn->shutdown(tcp::socket::shutdown_receive, ec);
                it->second.conn->cancel(ec);
                co_return;
            }
            if (auto u = udpIds_.find(std::pair(it->second.mapping, it->second.sender)); u != udpIds_.end())
                ForgetSender(u);
            co_return;
        }
        case kMappingDataBack: {
            auto it = listenPool_.find(f->id);
            if (it == listenPool_.end()) {
                qvlog::Warning("id:{} unexist", f->id);
                co_return;
            }
            if (f->udp && it->second.udpSocket) {
                auto socket = it->second.udpSocket;
                const auto to = it->second.sender;
                error_code ec;
                co_await socket->async_send_to(asio::buffer(f->data.data(), f->data.size()), to,
                                               asio::redirect_error(asio::use_awaitable, ec));
                if (ec) qvlog::Warning("decrypt write error:{}", ec.message());
                co_return;
            }
            if (it->second.toLocal && it->second.conn) {
                const std::span<const std::uint8_t> one[] = {f->data};
                co_await PassOn(kMappingDataBack, f->id, it->second.conn, it->second.toLocal, one, f->data.size());
            }
            co_return;
        }
        case kMappingOpenData: {
            auto it = connectPool_.find(f->id);
            if (it == connectPool_.end()) {
                if (f->udp && udpTargets_ >= limits_.udpTargets) CloseIdleUdpTargets();
                ConnectConn c;
                c.isUdp = f->udp;
                c.last = std::chrono::steady_clock::now();
                c.serial = nextSerial_++;
                if (!f->data.empty()) {
                    c.pending.emplace_back(f->data.begin(), f->data.end());
                    c.pendingBytes = f->data.size();
                }
                const auto serial = c.serial;
                connectPool_.emplace(f->id, std::move(c));
                asio::co_spawn(ex_, DialTarget(shared_from_this(), f->id, serial, f->udp, f->targetIp, f->targetPort),
                               asio::detached);
                co_return;
            }
            auto& c = it->second;
            if (f->data.empty()) co_return;
            switch (c.state) {
                case ConnectConn::State::Failed: co_return;
                case ConnectConn::State::Dialling:
                    if (c.pendingBytes + f->data.size() > limits_.pendingBytes) {
                        FailTarget(f->id, "too much data before the target answered");
                        co_return;
                    }
                    c.pending.emplace_back(f->data.begin(), f->data.end());
                    c.pendingBytes += f->data.size();
                    co_return;
                case ConnectConn::State::Open:
                    if (c.isUdp) {
                        c.last = std::chrono::steady_clock::now();
                        auto socket = c.udpSocket;
                        error_code ec;
                        co_await socket->async_send(asio::buffer(f->data.data(), f->data.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) qvlog::Warning("decrypt write err:{}\n", ec.message());
                    } else {
                        const std::span<const std::uint8_t> one[] = {f->data};
                        co_await PassOn(kMappingOpenData, f->id, c.conn, c.toTarget, one, f->data.size());
                    }
                    co_return;
            }
            co_return;
        }
        default: qvlog::Debug("not support[{}]", static_cast<int>(f->kind)); co_return;
    }
}

asio::awaitable<void> DataChannel::DialTarget(std::shared_ptr<DataChannel> self, std::uint16_t id,
                                              std::uint64_t serial, bool isUdp, std::uint32_t ip,
                                              std::uint16_t port) {
    const auto host = tunnel::IpIntToString(ip);
    const auto target = fmt::format("{}:{}", host, port);
    const auto current = [&]() -> ConnectConn* {
        auto it = self->connectPool_.find(id);
        return it != self->connectPool_.end() && it->second.serial == serial && !self->closed_ ? &it->second
                                                                                                : nullptr;
    };
    if (isUdp) {
        auto socket = std::make_shared<udp::socket>(self->ex_);
        error_code ec;
        const auto address = asio::ip::make_address_v4(host, ec);
        if (ec) {
            qvlog::Error("Error resolving server address:{}", ec.message());
            self->FailTarget(id, "no address");
            co_return;
        }
        socket->open(udp::v4(), ec);
        if (!ec) socket->connect(udp::endpoint(address, port), ec);
        if (ec) {
            qvlog::Error("Error dialing:{}", ec.message());
            self->FailTarget(id, "dial failed");
            co_return;
        }
        auto* c = current();
        if (!c) {
            socket->close(ec);
            co_return;
        }
        qvlog::Debug("[1]Connect to ({}) success", target);
        if (self->udpTargets_ >= self->limits_.udpTargets) {
            self->CloseIdleUdpTargets();
            c = current();
            if (!c) {
                socket->close(ec);
                co_return;
            }
        }
        c->udpSocket = socket;
        ++self->udpTargets_;
        c->state = ConnectConn::State::Open;
        for (auto& d : c->pending) socket->send(asio::buffer(d), 0, ec);
        c->pending.clear();
        c->pendingBytes = 0;
        asio::co_spawn(self->ex_, SendConnectData(self, id, serial), asio::detached);
        co_return;
    }
    auto dialed = co_await platform::Dial(host, port, self->limits_.targetDial);
    auto* c = current();
    if (!dialed) {
        qvlog::Warning("Connect to TCP({}) failed ,err:{}", target, dialed.error().message);
        if (c) self->FailTarget(id, "dial failed");
        co_return;
    }
    if (!c) {
        error_code ec;
        dialed->socket.close(ec);
        co_return;
    }
    qvlog::Debug("[0]Connect to ({}) success", target);
    error_code ec;
    dialed->socket.set_option(tcp::no_delay(true), ec);
    dialed->socket.non_blocking(true, ec);  // the channel's reader writes to it without waiting
    c->conn = std::make_shared<tcp::socket>(std::move(dialed->socket));
    c->mark = std::move(dialed->mark);
    c->toTarget = std::make_shared<tunnel::FrameQueue>(self->ex_, self->limits_.targetQueueBytes);
    c->toTarget->SetStallLimit(self->limits_.writeStall);
    c->toTarget->SetBudget(tunnel::PeerQueueBudget());
    c->state = ConnectConn::State::Open;
    // Straight into the queue, so the frames that waited keep their place in the stream.
    for (auto& d : c->pending) c->toTarget->PushNow(std::move(d));
    c->pending.clear();
    c->pendingBytes = 0;
    asio::co_spawn(self->ex_, [q = c->toTarget, s = c->conn]() -> asio::awaitable<void> {
        co_await q->Run(*s);
    }, asio::detached);
    asio::co_spawn(self->ex_, SendConnectData(self, id, serial), asio::detached);
}

asio::awaitable<void> DataChannel::SendConnectData(std::shared_ptr<DataChannel> self, std::uint16_t id,
                                                   std::uint64_t serial) {
    auto it = self->connectPool_.find(id);
    if (it == self->connectPool_.end() || it->second.serial != serial) co_return;
    const bool isUdp = it->second.isUdp;
    auto tcpSocket = it->second.conn;
    auto udpSocket = it->second.udpSocket;
    std::vector<std::uint8_t> buf(isUdp ? kDatagramBuffer : 0);
    tunnel::StreamFrameReader stream([id](std::size_t frames) {
        return tunnel::DataFrames::ToServer(false, id, frames, kMappingDataBack);
    });
    for (;;) {
        error_code ec;
        std::vector<std::uint8_t> frame;
        if (isUdp) {
            const auto n = co_await udpSocket->async_receive(asio::buffer(buf),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && n > tunnel::kChunk) {
                qvlog::Warning("p2p target of id {}: datagram of {} bytes dropped (more than {})", id, n,
                               tunnel::kChunk);
                continue;
            }
            if (!ec) {
                AppendDataBack(frame, true, id, std::span(buf.data(), n));
                if (auto e = self->connectPool_.find(id); e != self->connectPool_.end() && e->second.serial == serial)
                    e->second.last = std::chrono::steady_clock::now();
            }
        } else {
            auto r = co_await stream.Next(*tcpSocket);
            ec = r.ec;
            frame = std::move(r.frames);
        }
        if (ec) {
            qvlog::Warning("encrypt read err:{}", ec == asio::error::eof ? "EOF" : ec.message());
            break;
        }
        const bool sent = co_await self->SendData(std::move(frame));
        if (!sent) {
            qvlog::Warning("encrypt write err:{}", "channel closed");
            co_return;
        }
    }
    // The entry stays until the peer's close frame, so the id is not taken twice.
    auto again = self->connectPool_.find(id);
    if (again != self->connectPool_.end() && again->second.serial == serial && !self->closed_)
        self->FailTarget(id, "target closed");
}

}  // namespace qvhub::p2p
