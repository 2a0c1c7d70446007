#include "relay/mapping_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "platform/channel.h"
#include "platform/dial.h"
#include "platform/own_connections.h"
#include "relay/messages.h"
#include "relay/relay_io.h"
#include "relay/selected_server.h"

namespace qvhub::relay::client {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;
using Queue = platform::Channel<ChannelResquest>;
using QueuePtr = std::shared_ptr<Queue>;

namespace {

// Messages queued for one control connection.
constexpr std::size_t kQueueSize = 1024;

std::mutex mappingClientsLock;
std::map<std::string, ClientPtr> mappingClients;

std::string SuccessText(std::int64_t port) {
    return fmt::format("success(mappingport:{})", port);
}

std::int64_t NowUnix() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Whether something accepts TCP connections at ip:port within the limit; closed at once.
asio::awaitable<bool> TargetAnswers(std::string ip, std::int64_t port,
                                    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    const auto address = asio::ip::make_address(ip, ec);
    if (ec || port < 1 || port > 65535) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    const asio::ip::tcp::endpoint ep(address, static_cast<std::uint16_t>(port));
    auto connect = socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(connect) || std::move(wait));
    if (r.index() != 0) co_return false;
    const bool ok = !std::get<0>(std::get<0>(r));
    socket.close(ec);
    co_return ok;
}

// sendHeartbeat: one heartbeat per interval on this connection's queue until it closes.
asio::awaitable<void> sendHeartbeat(std::string name, ConnPtr conn, QueuePtr queue,
                                    std::chrono::milliseconds every) {
    qvlog::Info("start heartbeat({})", name);
    for (;;) {
        co_await Sleep(every);
        if (conn->IsClosed()) break;
        ChannelResquest ping;
        ping.Type = kTypePing;
        if (queue->TrySend(ping) == platform::TrySendResult::Closed) break;
    }
    qvlog::Error("heartbeat({}) exit", name);
}

// sendMsg: the one writer of a control connection.
asio::awaitable<void> sendMsg(std::string name, ConnPtr conn, QueuePtr queue) {
    for (;;) {
        auto m = co_await queue->Receive();
        if (!m) co_return;
        const std::string text = ToJson(*m) + "\n";
        if (co_await conn->Write(text)) {
            qvlog::Warning("Name[{}], write to server error, proxy exit", name);
            conn->Close();
            co_return;
        }
    }
}

void StartConnTasks(const ClientPtr& e, const ConnPtr& conn, const QueuePtr& queue,
                    const RelayTimings& t) {
    auto ex = RelayIo().get_executor();
    asio::co_spawn(ex, sendHeartbeat(e->conf.Name, conn, queue, t.heartbeatInterval),
                   asio::detached);
    asio::co_spawn(ex, sendMsg(e->conf.Name, conn, queue), asio::detached);
}

// The status text of a login step; a stop meanwhile has left the entry idle already.
void SetLoginStatus(QVClient& e, std::string_view text) {
    std::lock_guard lock(mappingClientsLock);
    if (e.ServerStatus) e.FailedMsg = text;
}

// How a login ended when it did not give a connection.
enum class LoginFailure {
    kNetwork,  // no connection, or the line could not be sent or read
    kSilent,   // no answer within the login limit
    kRefused,  // the server's answer: a refusal, or no valid reply
    kStopped,  // the entry was stopped meanwhile
};
struct LoginOutcome {
    ConnPtr conn;  // set on success
    Error error;
    LoginFailure failure = LoginFailure::kNetwork;
};

// sendtoServer: the control login. Sets the status text of every outcome.
asio::awaitable<LoginOutcome> sendtoServer(ClientPtr e, RelayTimings t) {
    const std::string& name = e->conf.Name;
    const ServerTarget server = CurrentServer();
    auto dialed = co_await ConnectServer(RelayIo().get_executor(), server.IP, server.Port);
    if (!dialed) {
        SetLoginStatus(*e, kConnectServerFailed);
        qvlog::Error("name:{}, connect to server({}:{}) error, {}", name, server.IP, server.Port,
                     dialed.error());
        co_return LoginOutcome{nullptr, dialed.error(), LoginFailure::kNetwork};
    }
    ConnPtr conn = *dialed;
    {
        std::lock_guard lock(mappingClientsLock);
        // Stopped while dialling: the stop had nothing to close yet.
        if (!e->ServerStatus) {
            conn->Close();
            co_return LoginOutcome{nullptr, Error{"stopped"}, LoginFailure::kStopped};
        }
        e->ConnServer = conn;
    }
    qvlog::Info("name:{}, connect to server({}:{}) success", name, server.IP, server.Port);
    auto fail = [&](std::string_view status, Error err, LoginFailure why) {
        SetLoginStatus(*e, status);
        conn->Close();
        return LoginOutcome{nullptr, std::move(err), why};
    };

    ChannelResquest login;
    login.Type = kTypeLogin;
    login.MappingName = name;
    login.FlagEncryption = e->conf.FlagEncryption;
    login.FlagGzip = e->conf.FlagGzip;
    login.ProxyType = e->conf.Type;
    login.MappingPort = e->conf.MappingPort;
    login.Timestamp = NowUnix();
    login.PrivConnectToken = LoginKey(name, server.Token, login.Timestamp);
    // A relay that takes the connection and never answers is let go after the login limit.
    auto silent = std::make_shared<bool>(false);
    asio::steady_timer limit(RelayIo().get_executor(), t.loginReplyLimit);
    limit.async_wait([conn, silent](error_code ec) {
        if (ec) return;
        *silent = true;
        conn->Close();
    });
    if (auto ec = co_await conn->Write(ToJson(login) + "\n")) {
        limit.cancel();
        if (*silent) {
            qvlog::Error("Name[{}], write to server error, i/o timeout", name);
            co_return fail("write server failed", Error{"i/o timeout"}, LoginFailure::kSilent);
        }
        qvlog::Error("Name[{}], write to server error, {}", name, ec.message());
        co_return fail("write server failed", Error{ec.message()}, LoginFailure::kNetwork);
    }
    auto [line, ec] = co_await conn->ReadLine();
    limit.cancel();
    if (ec) {
        // The timer's close and a stop's close look alike to the read: the flag tells.
        const bool timedOut = *silent;
        const std::string why = timedOut ? "i/o timeout" : ec.message();
        qvlog::Error("Name[{}], read from server error, {}", name, why);
        co_return fail("read server failed", Error{why},
                       timedOut ? LoginFailure::kSilent : LoginFailure::kNetwork);
    }
    auto reply = ParseResponse(line);
    if (!reply) {
        qvlog::Error("Name[{}], format server response error, {}", name, reply.error());
        co_return fail("check auth failed", reply.error(), LoginFailure::kRefused);
    }
    if (reply->Code != 0) {
        qvlog::Error("Name[{}], start QV error, {}", name, reply->Msg);
        co_return fail(fmt::format("failed({})", reply->Msg), Error{reply->Msg},
                       LoginFailure::kRefused);
    }
    const std::int64_t asked = e->conf.MappingPort;
    if (!co_await TargetAnswers(e->LocalIP, e->LocalPort, t.targetProbe)) {
        SetLoginStatus(*e, fmt::format("failed(port:{} is not in use)", e->LocalPort));
        qvlog::Warning("Name[{}]not found port({}) in use", name, e->LocalPort);
    } else if (asked != 0) {
        SetLoginStatus(*e, SuccessText(e->SecondMappingport));
        qvlog::Debug("Name[{}]code[{}], connect to server[{}:{}] success", name, reply->Code,
                     server.IP, server.Port);
    } else if (reply->Port >= 1 && reply->Port <= 65535) {
        {
            std::lock_guard lock(mappingClientsLock);
            e->SecondMappingport = reply->Port;
        }
        SetLoginStatus(*e, SuccessText(reply->Port));
        qvlog::Info("Name[{}]get server mappingport({}) success", name, reply->Port);
    } else {
        SetLoginStatus(*e, "connect failed(get mappingport failed)");
        qvlog::Error("Name[{}]get server mappingport({}) failed", name, reply->Port);
    }
    co_return LoginOutcome{conn, {}, LoginFailure::kNetwork};
}

// StartTunnel: one work connection joined to a fresh connection to the target.
asio::awaitable<void> StartTunnel(ClientPtr e, std::string serverIP, std::int64_t serverPort) {
    const std::string& name = e->conf.Name;
    auto ex = RelayIo().get_executor();
    // GetLocalConn: the dialer marks a loopback target's connection as the service's own
    // before any byte goes through it, so the web engine never gives it loopback sign-in.
    auto dialed = co_await platform::Dial(e->LocalIP, static_cast<std::uint16_t>(e->LocalPort),
                                          std::chrono::milliseconds(0));
    if (!dialed) {
        qvlog::Error("Name[{}], connect to local port error, {}", name, dialed.error());
        SetFailedMsg(*e, kConnectLocalFailed);
        co_return;
    }
    platform::OwnConnections::Mark mark = std::move(dialed->mark);
    auto target = std::make_shared<Conn>(std::move(dialed->socket));
    // GetServerConn
    const std::string token = CurrentServer().Token;
    std::int64_t port = 0;
    {
        std::lock_guard lock(mappingClientsLock);
        port = e->conf.MappingPort != 0 ? e->conf.MappingPort : e->SecondMappingport;
    }
    auto work = co_await ConnectServer(ex, serverIP, serverPort);
    if (!work) {
        qvlog::Error("Name[{}], connect to server[{}:{}] error, {}", name, serverIP, serverPort,
                     work.error());
        target->Close();
        SetFailedMsg(*e, kConnectRemoteFailed);
        co_return;
    }
    ChannelResquest login;
    login.Type = kTypeWorkConn;
    login.MappingName = name;
    login.MappingPort = port;
    login.Timestamp = NowUnix();
    login.PrivConnectToken = LoginKey(name, token, login.Timestamp);
    if (auto ec = co_await (*work)->Write(ToJson(login) + "\n")) {
        qvlog::Error("Name[{}], write to server error, {}", name, ec.message());
        (*work)->Close();
        target->Close();
        SetFailedMsg(*e, kConnectRemoteFailed);
        co_return;
    }
    qvlog::Debug("conenct server ({}->{}) ({}->{})", target->GetLocalAddr(),
                 target->GetRemoteAddr(), (*work)->GetLocalAddr(), (*work)->GetRemoteAddr());
    {
        std::lock_guard lock(mappingClientsLock);
        e->FailedMsg = SuccessText(port);
    }
    // The mark lives as long as this frame, which waits for the pipe's end.
    co_await DataInteraction(target, *work, e->conf, token);
}

// The heartbeat time-out of a message loop: fires once per arming and closes whatever
// control connection is current then.
struct Watchdog {
    explicit Watchdog(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool fired = false;
    bool stopped = false;

    void Arm(std::chrono::milliseconds timeout) {
        deadline = std::chrono::steady_clock::now() + timeout;
        fired = false;
        timer.cancel();
    }
    void Stop() {
        stopped = true;
        timer.cancel();
    }
};

asio::awaitable<void> RunWatchdog(std::shared_ptr<Watchdog> w, ClientPtr e) {
    while (!w->stopped) {
        w->timer.expires_at(w->fired ? asio::steady_timer::time_point::max() : w->deadline);
        error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (w->stopped) co_return;
        if (w->fired || std::chrono::steady_clock::now() < w->deadline) continue;
        w->fired = true;
        ConnPtr current;
        {
            std::lock_guard lock(mappingClientsLock);
            current = std::move(e->ConnServer);
        }
        if (current) current->Close();
        qvlog::Error("Name[{}], heartbeat timeout", e->conf.Name);
    }
}

// True when the process is to end; the marker is cleared in the same step, so a start
// that comes later begins a new process.
bool EndUnlessWanted(QVClient& e) {
    std::lock_guard lock(mappingClientsLock);
    if (e.ServerStatus) return false;
    e.controlRunning = false;
    return true;
}

// recvMsg: reads the control connection, reconnects while the entry is wanted. Without a
// connection (a first login that got no answer) it begins with the reconnects.
asio::awaitable<void> recvMsg(ClientPtr e, ConnPtr conn, QueuePtr queue, RelayTimings t) {
    const std::string& name = e->conf.Name;
    auto watchdog = std::make_shared<Watchdog>(RelayIo().get_executor());
    watchdog->Arm(t.heartbeatReplyTimeout);
    asio::co_spawn(RelayIo().get_executor(), RunWatchdog(watchdog, e), asio::detached);
    ReconnectSchedule schedule(t.reconnectPause, t.reconnectPauseCap);
    for (;;) {
        if (!conn) {
            for (;;) {
                if (const auto wait = schedule.NextWait(); wait.count() > 0) {
                    qvlog::Info("Name[{}], next reconnect in {} ms", name, wait.count());
                    co_await Sleep(wait);
                }
                if (EndUnlessWanted(*e)) {
                    watchdog->Stop();
                    queue->Close();
                    co_return;
                }
                const ServerTarget server = CurrentServer();
                qvlog::Info("Name[{}], reconnect to server({}:{})", name, server.IP, server.Port);
                auto again = co_await sendtoServer(e, t);
                if (!again.conn) continue;
                queue->Close();
                queue = std::make_shared<Queue>(kQueueSize);
                conn = again.conn;
                StartConnTasks(e, conn, queue, t);
                break;
            }
        }
        auto [line, ec] = co_await conn->ReadLine();
        if (ec) {
            if (ec != asio::error::eof && !conn->IsClosed())
                qvlog::Warning("Name[{}], read from qvs error:{}", name, ec.message());
            conn->Close();
            {
                std::lock_guard lock(mappingClientsLock);
                if (e->ConnServer == conn) e->ConnServer.reset();
                e->FailedMsg = kNotConnect;
            }
            qvlog::Warning("Name[{}], qvs close this control conn!", name);
            conn.reset();
            continue;
        }
        auto m = ParseResponse(line);
        if (!m) {
            qvlog::Warning("Name[{}], parse msg from qvs error:{} : {}", name, m.error(), line);
            continue;
        }
        if (m->Type == kTypeNewWork) {
            const ServerTarget server = CurrentServer();
            asio::co_spawn(RelayIo().get_executor(), StartTunnel(e, server.IP, server.Port),
                           asio::detached);
        } else if (m->Type == kTypePong) {
            watchdog->Arm(t.heartbeatReplyTimeout);
            schedule.Sound();
        } else {
            qvlog::Warning("Name[{}], unsupport type[{}]", name, m->Type);
        }
    }
}

}  // namespace

std::mutex& MappingClientsLock() {
    return mappingClientsLock;
}

std::map<std::string, ClientPtr>& MappingClients() {
    return mappingClients;
}

std::chrono::milliseconds NextReconnectPause(std::chrono::milliseconds pause,
                                             std::chrono::milliseconds cap) {
    return pause < cap ? pause * 2 : pause;
}

std::chrono::milliseconds ReconnectSchedule::NextWait() {
    if (immediate_) {
        immediate_ = false;
        return std::chrono::milliseconds(0);
    }
    pause_ = NextReconnectPause(pause_, cap_);
    return pause_;
}

void ReconnectSchedule::Sound() {
    immediate_ = true;
    pause_ = first_;
}

bool PortInUseRefusal(std::string_view msg) {
    return msg.starts_with("mappingport:") && msg.ends_with(" already in use");
}

void SetFailedMsg(QVClient& e, std::string_view text) {
    std::lock_guard lock(mappingClientsLock);
    e.FailedMsg = text;
}

std::string FailedMsg(const QVClient& e) {
    std::lock_guard lock(mappingClientsLock);
    return e.FailedMsg;
}

std::string CheckEntryValues(std::string_view name, std::string_view ip, std::int64_t port,
                             std::int64_t mappingPort) {
    if (name.empty()) return fmt::format("name: {} invalid!", name);
    if (port < 1 || port > 65535) return fmt::format("port: {} invalid!", port);
    if (mappingPort < 0 || mappingPort > 65535)
        return fmt::format("mappingPort: {} invalid!", mappingPort);
    if (!core::IsIP(ip)) return fmt::format("ip: {} invalid!", ip);
    return {};
}

Answer InitMappingAddr(const std::string& name, const std::string& ip, std::int64_t port,
                       std::int64_t mappingPort, bool startStatus) {
    if (auto refusal = CheckEntryValues(name, ip, port, mappingPort); !refusal.empty())
        return {1, refusal};
    auto e = std::make_shared<QVClient>();
    e->conf.Name = name;
    e->conf.Type = "tcp";
    e->conf.MappingPort = mappingPort;
    e->conf.FlagEncryption = true;
    e->conf.FlagGzip = false;
    e->SecondMappingport = mappingPort;
    e->LocalIP = ip;
    e->LocalPort = port;
    e->StartStatus = startStatus;
    std::lock_guard lock(mappingClientsLock);
    if (mappingClients.contains(name)) {
        qvlog::Error("add {} exist!", name);
        return {1, fmt::format("add {} exist!", name)};
    }
    mappingClients.emplace(name, std::move(e));
    return {0, fmt::format("add {} success!", name)};
}

Status LoadConf() {
    const auto stored = core::Settings().Get(&core::TotalAllData::MappingData);
    for (const auto& m : stored) {
        if (InitMappingAddr(m.Name, m.TargetIP, m.TargetPort, m.MappingPort, m.StartStatus).code ==
            0)
            continue;
        if (auto s = core::Settings().Remove(&core::TotalAllData::MappingData, m.Name); !s) {
            qvlog::Error("delete {} error:{}", m.Name, s.error());
            return s;
        }
    }
    return {};
}

bool StartControl(const ClientPtr& e) {
    {
        std::lock_guard lock(mappingClientsLock);
        e->ServerStatus = true;
        if (e->controlRunning) return false;
        e->controlRunning = true;
        e->portInUse = false;
        e->FailedMsg = kTryConnect;
    }
    asio::co_spawn(RelayIo().get_executor(), ControlProcess(e, ProcessRelayTimings()),
                   asio::detached);
    return true;
}

bool StopControlLocked(QVClient& e) {
    e.ServerStatus = false;
    e.portInUse = false;
    if (!e.ConnServer) return false;
    e.ConnServer->Close();
    e.ConnServer.reset();
    return true;
}

asio::awaitable<void> ControlProcess(ClientPtr e, RelayTimings t) {
    const std::string& name = e->conf.Name;
    if (CurrentServer().IP.empty()) {
        {
            std::lock_guard lock(mappingClientsLock);
            e->FailedMsg = kNotConnect;
            e->controlRunning = false;
        }
        qvlog::Info("not set server ip, return...");
        co_return;
    }
    qvlog::Info("set control process");
    auto login = co_await sendtoServer(e, t);
    auto queue = std::make_shared<Queue>(kQueueSize);
    if (login.conn) {
        StartConnTasks(e, login.conn, queue, t);
    } else if (login.failure == LoginFailure::kSilent) {
        // A relay that took the connection and said nothing may only be slow: the
        // reconnects try it again at growing pauses.
        qvlog::Error("Name:{}, connect to server failed, err:{}", name, login.error);
    } else {
        {
            std::lock_guard lock(mappingClientsLock);
            // A stop meanwhile already left the entry idle.
            if (e->ServerStatus) {
                e->FailedMsg = fmt::format("connect server failed({})", login.error);
                e->portInUse = login.failure == LoginFailure::kRefused &&
                               PortInUseRefusal(login.error.message);
            }
            e->controlRunning = false;
        }
        qvlog::Error("Name:{}, connect to server failed, err:{}", name, login.error);
        co_return;
    }
    co_await recvMsg(e, login.conn, queue, t);
    qvlog::Info("client end");
    if (login.conn) login.conn->Close();
}

namespace {
// Sorts before the mapping server's loader; the start goes on whatever this answers.
const core::MappingConfLoaderRegistrar loadConf("qvc.LoadConf", [] {
    if (auto s = LoadConf(); !s) qvlog::Error("load mapping entries: {}", s.error());
    return Status{};
});
}  // namespace

}  // namespace qvhub::relay::client
