#include "relay/mapping_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>

#include "core/log.h"
#include "core/normalise.h"
#include "core/ports.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "relay/relay_io.h"

namespace qvhub::relay {

namespace asio = boost::asio;
namespace qvlog = core::qvlog;

// --- QVServer ---------------------------------------------------------------------------

QVServer::QVServer(asio::any_io_executor ex, RelayTimings t, std::function<std::string()> tok,
                   std::string name, std::string type, std::string bindAddr, std::int64_t port)
    : BindAddr(std::move(bindAddr)),
      ListenPort(port),
      timings(t),
      token(std::move(tok)),
      ex_(std::move(ex)) {
    base.Name = std::move(name);
    base.Type = std::move(type);
    base.MappingPort = port;
}

std::int64_t QVServer::GetStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void QVServer::RegisterFirstConnect(ConnPtr conn) {
    std::lock_guard lock(mutex_);
    if (noticeWorkConnClose == 0) {
        WaitingConn waiting{conn, std::chrono::steady_clock::now()};
        switch (workConnChan.TrySend(waiting)) {
            case platform::TrySendResult::Sent: return;
            case platform::TrySendResult::Full:
                qvlog::Warning("work connections of port:{} are full, closed one", ListenPort);
                break;
            case platform::TrySendResult::Closed: break;
        }
    }
    conn->Close();
}

void QVServer::Close() {
    std::lock_guard lock(mutex_);
    if (status_ == 2) return;
    status_ = 2;
    for (auto& l : listeners) l->Close();
    noticeWorkConnClose = 1;
    ctlMsgChan.Close();
    while (auto c = workConnChan.TryReceive()) c->conn->Close();
    workConnChan.Close();
    if (CtlConn) CtlConn->Close();
}

// --- MappingService ---------------------------------------------------------------------

MappingService::MappingService(asio::any_io_executor ex, RelayTimings timings,
                               std::function<std::string()> token, platform::Clock& clock)
    : ex_(std::move(ex)),
      timings_(timings),
      token_(std::move(token)),
      refusals_(clock, core::RepeatFold::Limits{.window = timings.refusalWindow}) {}

std::string MappingService::GetStatus() const {
    std::lock_guard lock(serviceMutex_);
    return mappingServerStatus;
}

void MappingService::SetStatus(std::string_view status) {
    std::lock_guard lock(serviceMutex_);
    mappingServerStatus = status;
}

std::uint16_t MappingService::ListenPort() const {
    std::lock_guard lock(serviceMutex_);
    return mappingServerListener ? mappingServerListener->Port() : 0;
}

std::shared_ptr<QVServer> MappingService::FindMapping(const std::string& name) const {
    std::lock_guard lock(mappingServersMutex_);
    auto it = mappingServers.find(name);
    return it == mappingServers.end() ? nullptr : it->second;
}

qvhub::Status MappingService::Start(std::string_view host, std::int64_t port) {
    auto l = Listener::Listen(ex_, host, port, timings_.acceptRetryPause);
    std::lock_guard lock(serviceMutex_);
    if (!l) {
        mappingServerStatus = kStatusFailed;
        return std::unexpected(l.error());
    }
    mappingServerListener = *l;
    mappingServerStatus = kStatusSuccess;
    done_ = std::make_shared<std::promise<void>>();
    stopped_ = done_->get_future().share();
    asio::co_spawn(ex_, AcceptLoop(*l), [done = done_](std::exception_ptr) { done->set_value(); });
    return {};
}

void MappingService::Stop() {
    std::lock_guard lock(serviceMutex_);
    mappingServerStatus = kStatusNotConnect;
    qvlog::Info("close qvs conn----------");
    if (!mappingServerListener) return;
    qvlog::Info("close qvs conn");
    mappingServerListener->Close();
    mappingServerListener.reset();
}

void MappingService::WaitStopped() {
    std::shared_future<void> f;
    {
        std::lock_guard lock(serviceMutex_);
        f = stopped_;
    }
    if (f.valid()) f.wait();
}

asio::awaitable<void> MappingService::AcceptLoop(std::shared_ptr<Listener> listener) {
    for (;;) {
        auto conn = co_await listener->Accept();
        if (!conn) co_return;
        qvlog::Debug("thirdparty connection, {}", (*conn)->GetRemoteAddr());
        asio::co_spawn(ex_, processThirdparty(std::move(*conn)), asio::detached);
    }
}

std::shared_ptr<QVServer> MappingService::NewMappingServer(const std::string& name,
                                                           std::int64_t port) {
    auto s = std::make_shared<QVServer>(ex_, timings_, token_, name, "tcp", "0.0.0.0", port);
    std::lock_guard lock(mappingServersMutex_);
    mappingServers[name] = s;
    return s;
}

qvhub::Status QVServer::StartMapService(ConnPtr ctlConn, std::int64_t port) {
    {
        std::lock_guard lock(mutex_);
        CtlConn = ctlConn;
    }
    if (base.Type == "tcp") {
        auto l = Listener::Listen(ex_, BindAddr, port, timings.acceptRetryPause);
        if (!l) return std::unexpected(l.error());
        std::lock_guard lock(mutex_);
        listeners.push_back(*l);
    }
    std::vector<std::shared_ptr<Listener>> ls;
    {
        std::lock_guard lock(mutex_);
        status_ = 1;
        ls = listeners;
    }
    for (auto& l : ls) asio::co_spawn(ex_, AcceptTask(l), asio::detached);
    return {};
}

MappingService::Auth MappingService::authProcess(ChannelResquest& req, const ConnPtr& conn) {
    qvlog::Debug("authProcessRequest l[{}] r[{}])", conn->GetLocalAddr(), conn->GetRemoteAddr());
    const std::string portText = std::to_string(req.MappingPort);
    Auth a;
    auto refuse = [&](std::int64_t code, std::string msg) {
        std::string text = msg;
        return Auth{code, std::move(msg), false, std::move(text), false};
    };
    auto found = FindMapping(portText);
    if (found) {
        a.msg = fmt::format("mappingport:{} is exist", portText);
        if (found->GetStatus() == 1 && req.Type == kTypeLogin)
            return refuse(2, fmt::format("mappingport:{} already in use", portText));
    }
    const std::string token = token_();
    if (!LoginKeyMatches(LoginKey(req.MappingName, token, req.Timestamp), req.PrivConnectToken))
        return refuse(2, fmt::format("authorization failed({})", req.MappingName));
    if (req.Type != kTypeLogin && req.Type != kTypeWorkConn)
        return refuse(2, fmt::format("Unsupport login message type [{}]", req.Type));
    if (req.Type == kTypeWorkConn) {
        qvlog::Debug("---------------------------MappingName[{}], FirstConnect", req.MappingName);
        if (!found || found->GetStatus() != 1)
            return Auth{2, a.msg, false,
                        fmt::format("MappingName [{}], is not working when it gets one new work "
                                    "connnection",
                                    req.MappingName),
                        false};
        found->RegisterFirstConnect(conn);
        return Auth{0, a.msg, false, {}, false};
    }
    // A port outside 0..65535 is refused as invalid before any probe of it.
    if (req.MappingPort < 0 || req.MappingPort > 65535)
        return refuse(4, fmt::format("mappingport:{} invalid", portText));
    if (core::PortUse(req.MappingPort))
        return refuse(3, fmt::format("mappingport:{} already in use", portText));
    if (req.MappingPort != 0 && !core::GetMappingPorts().allowed[req.MappingPort])
        return refuse(4, fmt::format("mappingport:{} not in valid range", portText));
    if (req.MappingPort == 0) {
        std::int64_t chosen = 0;
        core::WithMappingPorts([&](core::MappingPorts& t) {
            std::int64_t p = std::clamp<std::int64_t>(t.next, 1, 65535);
            for (int pass = 0; pass < 2 && chosen == 0; ++pass, p = 1)
                for (; p <= 65535; ++p)
                    if (t.allowed[p] && !core::PortUse(p)) {
                        chosen = p;
                        break;
                    }
            if (chosen) t.next = chosen;
        });
        if (!chosen) {
            auto text = fmt::format("not found mappingport({})", portText);
            return Auth{4, text, false, text, true};
        }
        req.MappingPort = chosen;
    }
    auto server = NewMappingServer(std::to_string(req.MappingPort), req.MappingPort);
    server->base.FlagEncryption = req.FlagEncryption;
    server->base.FlagGzip = req.FlagGzip;
    if (auto s = server->StartMapService(conn, req.MappingPort); !s) {
        auto r = refuse(2, fmt::format("listen mapping port({}) error: {}", req.MappingPort,
                                       s.error()));
        r.created = true;
        return r;
    }
    qvlog::Info("start mapping({}) success", req.MappingPort);
    return Auth{0, a.msg, true, {}, false};
}

asio::awaitable<void> MappingService::processThirdparty(ConnPtr conn) {
    // A peer that connects and says nothing is let go after the first-line limit.
    asio::steady_timer firstLine(ex_, timings_.firstLineLimit);
    firstLine.async_wait([conn](error_code ec) {
        if (!ec) conn->Close();
    });
    auto [line, ec] = co_await conn->ReadLine();
    firstLine.cancel();

    // The records of a refused connection go out unless its address already made too many
    // in this window; asked once per connection.
    std::optional<bool> loudness;
    const auto loud = [&] {
        if (!loudness) {
            const auto& remote = conn->GetRemoteAddr();
            const auto v = refusals_.Admit(std::string_view(remote).substr(0, remote.rfind(':')));
            if (v.folded)
                qvlog::Warning("{} refused connections from {} addresses were not logged",
                               v.folded, v.foldedSources);
            loudness = v.write;
        }
        return *loudness;
    };
    bool refused = true;  // until a login is accepted
    std::shared_ptr<QVServer> created;
    std::shared_ptr<platform::Channel<ChannelResponse>> queue;
    auto end = [&] {
        if (!refused || loud()) qvlog::Error("+++++++++++++++++++++++++++++++++++++++");
        conn->Close();
        if (created) created->Close();
        if (queue) queue->Close();
    };
    if (ec) {
        if (loud()) qvlog::Warning("Read error, {}", ec.message());
        end();
        co_return;
    }
    qvlog::Debug("Get msg from qvc: {}", RedactLine(line));
    auto req = ParseRequest(line);
    if (!req) {
        if (loud())
            qvlog::Warning("Parse msg from qvc error: {} : {}", req.error(), RedactLine(line));
        end();
        co_return;
    }
    auto auth = authProcess(*req, conn);
    if (!auth.logText.empty() && loud()) {
        if (auth.logError)
            qvlog::Error("{}", auth.logText);
        else
            qvlog::Warning("{}", auth.logText);
    }
    if (req->Type == kTypeWorkConn) {
        if (auth.code == 0 || loud())
            qvlog::Error("+++++++++++++++++cliReq.Type:{}++++++++++++++++++++++", req->Type);
        if (auth.code != 0) conn->Close();
        co_return;
    }
    if (auth.created) created = FindMapping(std::to_string(req->MappingPort));
    auto server = FindMapping(std::to_string(req->MappingPort));
    if (auth.code == 0 && !server) {
        qvlog::Warning("port:{} is not exist", req->MappingPort);
        auth.code = 1;
    }
    refused = auth.code != 0;
    if (!refused || loud())
        qvlog::Info("+++++++++++++++++cliReq.Type:{}++++++++++++++++++++++", req->Type);
    const ChannelResponse reply{kTypeLoginReply, auth.code, auth.msg, req->MappingPort};
    const std::string replyLine = ToJson(reply) + "\n";
    if (co_await conn->Write(replyLine)) {
        if (!refused || loud()) qvlog::Warning("send client exit({})", req->MappingPort);
        asio::steady_timer pause(ex_, timings_.sendFailPause);
        error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        end();
        co_return;
    }
    if (auth.code > 0) {
        if (loud()) qvlog::Error("++++++++++++++++ret:{}+++++++++++++++++++++++", auth.code);
        end();
        co_return;
    }
    queue = std::make_shared<platform::Channel<ChannelResponse>>(kSendQueueSize);
    const std::int64_t port = req->MappingPort;
    // sendMsg: the one writer of the control connection.
    asio::co_spawn(ex_, [conn, server, queue, port]() -> asio::awaitable<void> {
        for (;;) {
            auto m = co_await queue->Receive();
            if (!m) co_return;
            const std::string json = ToJson(*m), text = json + "\n";
            if (co_await conn->Write(text)) {
                qvlog::Warning("write error(port:{})", port);
                server->Close();
                co_return;
            }
            qvlog::Debug("{}", json);
        }
    }, asio::detached);
    // noticeClientThirdpartyConn: a type-2 line per outside connection that waits.
    asio::co_spawn(ex_, [server, queue, port]() -> asio::awaitable<void> {
        for (;;) {
            auto n = co_await server->ctlMsgChan.Receive();
            if (!n) {
                qvlog::Debug("thirdparty connect closed(port:{})", port);
                co_return;
            }
            ChannelResponse notice{kTypeNewWork, 0, "", 0};
            co_await queue->Send(std::move(notice));
            qvlog::Debug("notice client to add thirdparty connect(port:{})", port);
        }
    }, asio::detached);
    co_await recvMsg(conn, server, queue);
    qvlog::Info("exiting(port:{})", port);
    end();
}

asio::awaitable<void> MappingService::recvMsg(
    ConnPtr conn, std::shared_ptr<QVServer> server,
    std::shared_ptr<platform::Channel<ChannelResponse>> queue) {
    const std::int64_t port = server->ListenPort;
    struct Watch {
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point deadline;
        bool stopped = false;
    };
    auto watch = std::make_shared<Watch>(Watch{asio::steady_timer(ex_), {}, false});
    const auto timeout = timings_.heartbeatTimeout;
    watch->deadline = std::chrono::steady_clock::now() + timeout;
    asio::co_spawn(ex_, [watch, server, port]() -> asio::awaitable<void> {
        while (!watch->stopped) {
            watch->timer.expires_at(watch->deadline);
            error_code ec;
            co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (watch->stopped) co_return;
            if (std::chrono::steady_clock::now() >= watch->deadline) {
                qvlog::Error("client heartbeat timeout(port:{})", port);
                server->Close();
                co_return;
            }
        }
    }, asio::detached);
    auto stop = [&] {
        watch->stopped = true;
        watch->timer.cancel();
    };
    for (;;) {
        auto [line, ec] = co_await conn->ReadLine();
        if (!line.empty()) qvlog::Debug("{}", RedactLine(line));
        if (ec == asio::error::eof) {
            qvlog::Warning("client is exit(port:{})", port);
            stop();
            co_return;
        }
        if (ec) {
            if (conn->IsClosed()) {
                qvlog::Warning("client is closed(port:{})", port);
            } else {
                qvlog::Warning("read error(port:{}): {}", port, ec.message());
                server->Close();
            }
            stop();
            co_return;
        }
        auto req = ParseRequest(line);
        if (!req) {
            qvlog::Warning("parse msg error(port:{}): {} : {}", port, req.error(), RedactLine(line));
            continue;
        }
        if (req->Type != kTypePing) {
            qvlog::Warning("unsupport type(port:{}, type:{})", port, req->Type);
            continue;
        }
        qvlog::Debug("get heartbeat(port:{})", port);
        watch->deadline = std::chrono::steady_clock::now() + timeout;
        ChannelResponse pong{kTypePong, 0, "", 0};
        co_await queue->Send(std::move(pong));
    }
}

asio::awaitable<void> QVServer::AcceptTask(std::shared_ptr<Listener> listener) {
    auto self = shared_from_this();
    for (;;) {
        qvlog::Debug("listen port:{}", ListenPort);
        auto outside = co_await listener->Accept();
        if (!outside) {
            qvlog::Info("listener is closed(port:{})", ListenPort);
            co_return;
        }
        qvlog::Debug("new thirdparty connect port:{} l[{}] r[{}]", ListenPort,
                     (*outside)->GetLocalAddr(), (*outside)->GetRemoteAddr());
        if (GetStatus() != 1) {
            qvlog::Debug("not working, close connect(port:{})", ListenPort);
            (*outside)->Close();
            co_return;
        }
        asio::co_spawn(ex_, ServeOutside(std::move(*outside)), asio::detached);
    }
}

asio::awaitable<Result<ConnPtr>> QVServer::getWorkConn() {
    const std::string closedText = fmt::format("no aviable connections(port:{})", ListenPort);
    while (auto c = workConnChan.TryReceive()) {
        if (std::chrono::steady_clock::now() - c->since <= timings.workConnMaxAge && c->conn->LooksAlive())
            co_return std::move(c->conn);
        qvlog::Debug("work connection of port:{} aged or gone while it waited, dropped", ListenPort);
        c->conn->Close();
    }
    if (GetStatus() == 2) co_return Fail(closedText);
    if (!co_await ctlMsgChan.Send(1)) co_return Fail(closedText);
    auto c = co_await workConnChan.ReceiveFor(timings.workConnWait);
    if (c) co_return std::move(c->conn);
    if (c.error() == platform::ChannelError::Closed) co_return Fail(closedText);
    const std::string text = fmt::format("timeout reconnect(port:{})", ListenPort);
    qvlog::Warning("{}", text);
    co_return Fail(text);
}

asio::awaitable<void> QVServer::ServeOutside(ConnPtr outside) {
    auto self = shared_from_this();
    auto work = co_await getWorkConn();
    if (!work) {
        outside->Close();
        co_return;
    }
    qvlog::Debug("add client and server connect (localRequest l[{}] r[{}]) (appRequest l[{}] r[{}])",
                 (*work)->GetLocalAddr(), (*work)->GetRemoteAddr(), outside->GetLocalAddr(),
                 outside->GetRemoteAddr());
    std::string current = token();
    co_await DataInteraction(outside, *work, base, std::move(current));
}

// --- The process-wide service -------------------------------------------------------------

namespace {

std::string LocalServerToken() {
    return core::Settings().Get(&core::TotalAllData::LocalServer).Token;
}

}  // namespace

MappingService& Service() {
    static MappingService* service = [] {
        return new MappingService(RelayIo().get_executor(), ProcessRelayTimings(),
                                  LocalServerToken);
    }();
    return *service;
}

void StartQVSService(std::stop_token stop) {
    const auto ls = core::Settings().Get(&core::TotalAllData::LocalServer);
    auto& service = Service();
    if (!ls.Switch || service.GetStatus() == kStatusSuccess) {
        qvlog::Info("qvs({}:{}) switch is off", ls.IP, ls.Port);
        return;
    }
    if (auto s = service.Start("0.0.0.0", ls.Port); !s) {
        qvlog::Error("Create server listener error, {}", s.error());
        return;
    }
    qvlog::Info("start qvs({}:{}) success", ls.IP, ls.Port);
    std::stop_callback onStop(stop, [] { StopQVSService(); });
    service.WaitStopped();
}

void StopQVSService() {
    Service().Stop();
}

qvhub::Status LoadConf() {
    for (;;) {
        const auto port = core::Settings().Get(&core::TotalAllData::LocalServer).Port;
        if (!core::PortUse(port)) return {};
        if (port + 1 > 65535) return Fail("no free mapping server port up to 65535");
        core::Settings().Mutate([&](core::TotalAllData& d) { d.LocalServer.Port = port + 1; });
        qvlog::Info("Try server port {}", port + 1);
    }
}

namespace {
const core::StartStepRegistrar startStep("StartQVSService", StartQVSService);
const core::MappingConfLoaderRegistrar loadConf("qvs.LoadConf", LoadConf);
}  // namespace

}  // namespace qvhub::relay
