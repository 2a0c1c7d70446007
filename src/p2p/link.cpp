#include "p2p/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>

#include "core/log.h"
#include "p2p/rendezvous_wire.h"
#include "platform/dual_listener.h"
#include "platform/port_dial.h"
#include "tunnel/frame.h"
#include "tunnel/link.h"

namespace qvhub::p2p {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

inline constexpr int kAttempts = 20;
// A run of one id's data frames takes up to this much of a read block into one write.
inline constexpr std::size_t kRunBytes = platform::ReadAhead::kBlockBytes;

std::string EndpointText(const tcp::endpoint& e) {
    auto a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port())
                     : fmt::format("{}:{}", a.to_string(), e.port());
}

// "[v6]:port" or "ip:port" to a dial target.
std::optional<std::pair<std::string, std::uint16_t>> DialTarget(std::string_view address) {
    if (address.starts_with('[')) {
        const auto close = address.rfind("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = GetIpPortFromAddr(fmt::format("x:{}", address.substr(close + 2)));
        if (!port) return std::nullopt;
        return std::pair(std::string(address.substr(1, close - 1)), port->second);
    }
    return GetIpPortFromAddr(address);
}

}  // namespace

Link::Link(asio::any_io_executor ex, std::shared_ptr<tcp::socket> server, std::string localIP,
           std::uint16_t localPort, std::shared_ptr<DataChannel> mappings)
    : ex_(ex),
      server_(std::move(server)),
      answerReady_(ex, asio::steady_timer::time_point::max()),
      linkEvent_(ex, asio::steady_timer::time_point::max()),
      localIP_(std::move(localIP)),
      localPort_(localPort),
      mappings_(std::move(mappings)) {}

asio::awaitable<void> Link::Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

HandlerView Link::View() const {
    HandlerView v{localPort_, localIP_, "", false, {}};
    if (p2p_ && tunnelSwitch_) {
        error_code ec;
        v.linked = true;
        v.peer.localAddr = EndpointText(p2p_->local_endpoint(ec));
        v.peer.remoteAddr = EndpointText(p2p_->remote_endpoint(ec));
        v.peer.peerNatType = remoteNatType_;
        v.peer.status = currentStatus_;
    }
    return v;
}

void Link::Close() {
    closed_ = true;
    error_code ec;
    if (ipv6Listener_) ipv6Listener_->close(ec);
    if (raw_) raw_->close(ec);
    if (p2p_) platform::ShutDownAndClose(*p2p_);
    if (channelReads_) channelReads_->Close();
    if (server_) server_->close(ec);
    if (mappings_) mappings_->Close();
    answerReady_.cancel();
    linkEvent_.cancel();
}

void Link::TakeChannel(std::shared_ptr<tcp::socket> conn) {
    p2p_ = std::move(conn);
    tunnelSwitch_ = true;
    if (ipv6Listener_ && !relayed_) {
        error_code ec;
        ipv6Listener_->close(ec);
        ipv6Listener_.reset();
    }
}

asio::awaitable<void> Link::WaitServerNotify(int slot, const P2pTimings& t, platform::Clock& clock,
                                             LinkHooks hooks) {
    publish_ = hooks.publish;
    hooks.result("等待对端P2P节点");
    std::string bytes;
    std::size_t objectEnd = 0;
    std::array<char, kMessageLimit> buf;
    for (;;) {
        error_code ec;
        const auto n = co_await server_->async_read_some(
            asio::buffer(buf.data(), kMessageLimit - bytes.size()),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            qvlog::Error("get peer client failed:{}", ec.message());
            hooks.result(fmt::format("获取对端失败:{}", ec.message()));
            co_return;
        }
        bytes.append(buf.data(), n);
        auto end = FirstObjectEnd(bytes);
        if (end && *end) {
            objectEnd = **end;
            break;
        }
        if (!end || bytes.size() >= kMessageLimit) {
            const auto why = end ? std::string("unexpected end of JSON input") : end.error().message;
            qvlog::Error("get peer client info failed:{}", why);
            hooks.result(fmt::format("获取对端信息失败:{}", why));
            co_return;
        }
    }
    auto object = ParseTextObject(std::string_view(bytes).substr(0, objectEnd));
    if (!object) {
        qvlog::Error("get peer client info failed:{}", object.error().message);
        hooks.result(fmt::format("获取对端信息失败:{}", object.error().message));
        co_return;
    }
    leftover_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(objectEnd), bytes.end());
    const auto answer = AnswerOf(*object);
    if (answer.address == "failed") {
        qvlog::Error("more than 2 clients");
        hooks.result("已有两个P2P客户端连接");
        co_await Sleep(t.tokenTakenPause);
        co_return;
    }
    hooks.result(fmt::format("获取对端地址:{}", answer.address));
    qvlog::Info("get peer ipaddr:{}", answer.address);
    if (answer.address.starts_with('[')) {
        remoteAddr_ = answer.address.substr(1);
        const auto open = answer.address.rfind('[');
        const auto close = answer.address.find(']', open);
        if (close != std::string::npos) peerIpv6_ = answer.address.substr(open + 1, close - open - 1);
    } else {
        remoteAddr_ = answer.address;
        const auto parsed = GetIpPortFromAddr(answer.address);
        if (!parsed) {
            qvlog::Error("parse peer ipaddr:{} error", answer.address);
            hooks.result(fmt::format("获取对端地址失败:{}", answer.address));
            co_return;
        }
        remoteIP_ = parsed->first;
        remotePort_ = parsed->second;
        // Opened before the first attempt, so the peer's first SYN is seen too.
        static std::atomic<bool> refusedLogged{false};
        if (auto raw = platform::OpenRawTcp(ex_, localIP_)) {
            raw_ = std::make_shared<platform::RawTcpSocket>(std::move(*raw));
            asio::co_spawn(ex_, WatchSyn(shared_from_this()), asio::detached);
        } else if (!refusedLogged.exchange(true)) {
            // Without CAP_NET_RAW every cycle would fail the same way: say it once.
            qvlog::Error("{}", raw.error().message);
        }
    }
    remoteNatType_ = answer.natType;
    remoteBrFlag_ = answer.brFlag;
    brServer_ = answer.brServer;
    qvlog::Info("[{}]get peer data:{}", slot, MaskedObject(*object));
    answerRead_ = true;
    answerReady_.cancel();
    co_await ConnectPeerNode(answer.address, t, clock, hooks);
}

asio::awaitable<void> Link::ConnectPeerNode(std::string address, const P2pTimings& t,
                                            platform::Clock& clock, const LinkHooks& hooks) {
    qvlog::Debug("++++++++++++++++++++1:{}", address);
    int attempt = 1;
    std::int64_t waits = 0;
    const auto ipv6Waits = std::max<std::int64_t>(1, t.ipv6Wait.count() / 100);
    while (!tunnelSwitch_ && !closed_) {
        if (address.starts_with("[[")) {
            if (waits < ipv6Waits) {
                co_await Sleep(std::chrono::milliseconds(100));
                ++waits;
                continue;
            }
            address.erase(0, 1);
        }
        if (attempt > kAttempts) {
            const char* refusal = nullptr;
            if (brServer_ == "off")
                refusal = "P2P建立失败(服务端未开启中转开关)";
            else if (hooks.brFlag() && remoteBrFlag_ == "on")
                relayed_ = true;
            else if (hooks.brFlag())
                refusal = "P2P建立失败(对端未开启中转开关)";
            else
                refusal = "P2P建立失败(本端未开启中转开关)";
            if (refusal) {
                qvlog::Warning("{}", refusal);
                hooks.result(refusal);
                co_await Sleep(t.refusedPause);
                co_return;
            }
            TakeChannel(server_);
            break;
        }
        qvlog::Debug("++++++++++++++++++++2:{}:{}", remoteIP_, remotePort_);
        const auto began = clock.Steady();
        const auto target = DialTarget(address);
        std::string error;
        if (target) {
            auto r = co_await platform::DialFromPort(target->first, target->second, localPort_, t.punchConnect);
            if (closed_) co_return;
            if (tunnelSwitch_) break;  // the IPv6 listener took the peer meanwhile
            if (r) {
                TakeChannel(std::make_shared<tcp::socket>(std::move(*r)));
                break;
            }
            error = r.error().message;
        } else {
            error = fmt::format("address {}: missing port in address", address);
        }
        qvlog::Warning("{}:request failed, targetAddr {}, err:{}", attempt, address, error);
        hooks.result(fmt::format("第{}次请求失败, 目标地址：{}, 错误信息:{}", attempt, address, error));
        if (!hooks.switchOn()) co_return;
        const auto spent = clock.Steady() - began;
        if (spent < t.punchGap)
            co_await Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(t.punchGap - spent) +
                           std::chrono::milliseconds(1));
        ++attempt;
    }
    if (!tunnelSwitch_ || closed_) co_return;

    const auto view = View();
    qvlog::Info("P2P({}-{}) tunnel establish success", view.peer.localAddr, view.peer.remoteAddr);
    const std::string text = relayed_ ? "P2P建立成功(中转)" : "P2P建立成功";
    qvlog::Info("{}", text);
    hooks.result(text);
    currentStatus_ = "success";
    hooks.publish(View());
    asio::co_spawn(ex_, ReadTunnelData(shared_from_this()), asio::detached);

    co_await Sleep(t.mappingStart);
    if (tunnelSwitch_ && !closed_ && hooks.linkUp) hooks.linkUp();
    while (tunnelSwitch_ && !closed_) {
        linkEvent_.expires_after(t.linkWatch);
        error_code ec;
        co_await linkEvent_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!hooks.switchOn()) {
            if (p2p_) platform::ShutDownAndClose(*p2p_);
            co_return;
        }
    }
}

asio::awaitable<void> Link::ReadTunnelData(std::shared_ptr<Link> self) {
    auto conn = self->p2p_;
    auto mappings = self->mappings_;
    if (mappings) mappings->Attach(conn);
    tunnel::FrameReader reader;
    MappingRun run;
    // Read on the link thread in large blocks while this thread writes to the carried
    // sockets.
    auto blocks = std::make_shared<platform::ReadAhead>(
        platform::DuplicateOnto(tunnel::LinkIo(), *conn));
    self->channelReads_ = blocks;
    if (self->closed_) blocks->Close();
    blocks->Start();
    platform::ReadAhead::Block block;
    const std::vector<std::uint8_t> first = std::move(self->leftover_);
    std::span<const std::uint8_t> in(first);
    std::string failure;
    for (;;) {
        while (!in.empty()) {
            // Whole frames are handled where they lie in the buffer; only a frame split
            // between reads is put together by the reader.
            if (mappings && TakeMappingRun(reader, in, kRunBytes, run)) {
                co_await mappings->OnRun(run);
                in = in.subspan(run.used);
                continue;
            }
            if (auto whole = reader.TakeWhole(in); whole && *whole) {
                const auto payload = (*whole)->payload;
                in = in.subspan((*whole)->used);
                if (mappings) co_await mappings->OnFrame(payload);
                continue;
            }
            auto used = reader.Put(in);
            if (!used) {
                failure = used.error().message;
                break;
            }
            in = in.subspan(*used);
            if (reader.Done()) {
                if (mappings) {
                    const auto payload = reader.Payload();
                    co_await mappings->OnFrame(payload);
                }
                reader.Next();
            }
        }
        if (!failure.empty()) break;
        if (block.data) blocks->Release(std::move(block));
        block = co_await blocks->Next();
        if (block.ec) {
            failure = block.ec == asio::error::eof ? "EOF" : block.ec.message();
            break;
        }
        in = std::span<const std::uint8_t>(block.data.get(), block.size);
    }
    blocks->Close();
    if (self->closed_) co_return;
    self->currentStatus_ = "decrypt read error:" + failure;
    self->tunnelSwitch_ = false;
    platform::ShutDownAndClose(*conn);
    if (self->publish_) self->publish_(self->View());
    self->linkEvent_.cancel();
}

asio::awaitable<void> Link::ListenIPv6(std::shared_ptr<Link> self, std::uint16_t port,
                                       std::function<bool(std::uint16_t)> storePort) {
    auto listener = platform::ListenDualStack(self->ex_, port);
    if (!listener) {
        qvlog::Error("Listen tcp server failed,err:{}", listener.error().message);
        co_return;
    }
    if (self->closed_) co_return;
    self->ipv6Listener_ = std::make_shared<tcp::acceptor>(std::move(*listener));
    auto acceptor = self->ipv6Listener_;
    if (!storePort(port)) {
        error_code ec;
        acceptor->close(ec);
        co_return;
    }
    for (;;) {
        error_code ec;
        auto conn = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            qvlog::Warning("Listen.Accept failed,err:{}", ec.message());
            co_return;
        }
        if (!self->answerRead_) {
            co_await self->answerReady_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (self->closed_) co_return;
        }
        const auto from = conn.remote_endpoint(ec);
        error_code parse;
        const auto peer = asio::ip::make_address(self->peerIpv6_, parse);
        if (ec || parse || from.address() != peer) {
            // Only the peer named in the answer may become the channel.
            qvlog::Warning("p2p ipv6 listener: {} is not the peer, closed", ec ? "?" : EndpointText(from));
            conn.close(ec);
            continue;
        }
        if (self->tunnelSwitch_) {
            conn.close(ec);
            co_return;
        }
        self->TakeChannel(std::make_shared<tcp::socket>(std::move(conn)));
        co_return;
    }
}

asio::awaitable<void> Link::WatchSyn(std::shared_ptr<Link> self) {
    auto socket = self->raw_;
    error_code parse;
    const auto remote = asio::ip::make_address_v4(self->remoteIP_, parse);
    std::array<std::uint8_t, 2048> buf;
    while (!self->tunnelSwitch_ && !self->closed_) {
        error_code ec;
        const auto n = co_await socket->async_receive(asio::buffer(buf),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec) {
            qvlog::Error("{}", ec.message());
            continue;
        }
        const auto head = platform::ParseIpv4Tcp(std::span(buf.data(), n));
        if (!head || parse || head->destPort != self->localPort_ || head->source != remote.to_uint() ||
            head->flags != platform::kTcpSyn)
            continue;
        qvlog::Info("[{}]{}:{}-{}:{}", head->flags, self->localIP_, self->localPort_, self->remoteIP_,
                    head->sourcePort);
        if (head->sourcePort != self->remotePort_) self->remotePort_ = head->sourcePort;
    }
    error_code ec;
    socket->close(ec);
}

}  // namespace qvhub::p2p
