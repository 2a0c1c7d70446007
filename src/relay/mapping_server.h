#pragma once

// The port-mapping server: clients log in on the control port, each login opens a public
// port, and every outside connection on it is carried over a work connection that the
// client opens on demand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/repeat_fold.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "relay/conn.h"
#include "relay/messages.h"
#include "relay/pipe.h"
#include "relay/relay_timings.h"

namespace qvhub::relay {

// Values of mappingServerStatus.
inline constexpr std::string_view kStatusNotConnect = "not connect";
inline constexpr std::string_view kStatusInit = "init";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

// Up to this many work connections wait per mapping; one more is closed at once.
inline constexpr std::size_t kMaxWaitingWorkConns = 100;
// Messages queued for one control connection.
inline constexpr std::size_t kSendQueueSize = 1024;

// One public port.
class QVServer : public std::enable_shared_from_this<QVServer> {
  public:
    QVServer(boost::asio::any_io_executor ex, RelayTimings timings,
             std::function<std::string()> token, std::string name, std::string type,
             std::string bindAddr, std::int64_t port);

    // Opens the public listener and starts its accept task; the mapping is working after.
    qvhub::Status StartMapService(ConnPtr ctlConn, std::int64_t port);
    // Queues a work connection for the oldest waiting outside connection, or closes it.
    void RegisterFirstConnect(ConnPtr conn);
    void Close();
    std::int64_t GetStatus() const;

    BaseConf base;
    std::string BindAddr;
    std::int64_t ListenPort = 0;
    RelayTimings timings;
    std::function<std::string()> token;  // the server's current token, for each new pipe

  private:
    friend class MappingService;
    boost::asio::awaitable<void> AcceptTask(std::shared_ptr<Listener> listener);
    boost::asio::awaitable<void> ServeOutside(ConnPtr outside);
    boost::asio::awaitable<Result<ConnPtr>> getWorkConn();

    boost::asio::any_io_executor ex_;
    mutable std::mutex mutex_;  // qvServerMutex: Status, noticeWorkConnClose, queues' closing
    std::int64_t status_ = 0;   // 0 made, 1 working, 2 closed
    ConnPtr CtlConn;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::int64_t noticeWorkConnClose = 0;
    platform::Channel<std::int64_t> ctlMsgChan{0};
    // Work connections with the time they came: one that aged or died while it waited is
    // dropped instead of being paired.
    struct WaitingConn {
        ConnPtr conn;
        std::chrono::steady_clock::time_point since;
    };
    platform::Channel<WaitingConn> workConnChan{kMaxWaitingWorkConns};
};

// The service: its control listener, status and table of mappings. The process has one
// (Service()); tests make their own.
class MappingService {
  public:
    // token: answers the current LocalServer token. The clock paces the log records of
    // refused connections.
    MappingService(boost::asio::any_io_executor ex, RelayTimings timings,
                   std::function<std::string()> token,
                   platform::Clock& clock = platform::SystemClock());

    // Listens on host:port and serves until Stop. Status "success" or "failed".
    qvhub::Status Start(std::string_view host, std::int64_t port);
    // Stops taking control and work connections; running mappings go on.
    void Stop();
    std::string GetStatus() const;
    void SetStatus(std::string_view status);
    // Port of the control listener while it runs, else 0.
    std::uint16_t ListenPort() const;
    // Waits (blocking) until the running control listener's accept loop has ended.
    void WaitStopped();

    std::shared_ptr<QVServer> FindMapping(const std::string& name) const;

  private:
    struct Auth {
        std::int64_t code = 0;
        std::string msg;
        bool created = false;  // this login made the mapping (closed when the session ends)
        std::string logText;   // a refusal's record, written unless refusals are folded
        bool logError = false;  // at error level, else warning
    };
    boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> listener);
    boost::asio::awaitable<void> processThirdparty(ConnPtr conn);
    Auth authProcess(ChannelResquest& req, const ConnPtr& conn);
    std::shared_ptr<QVServer> NewMappingServer(const std::string& name, std::int64_t port);
    boost::asio::awaitable<void> recvMsg(ConnPtr conn, std::shared_ptr<QVServer> server,
                                         std::shared_ptr<platform::Channel<ChannelResponse>> q);

    boost::asio::any_io_executor ex_;
    RelayTimings timings_;
    std::function<std::string()> token_;
    // Refused connections by the peer's address: a flood of them writes a bounded number
    // of records, the rest folded into a count.
    core::RepeatFold refusals_;

    mutable std::mutex serviceMutex_;  // mappingServerListener, mappingServerStatus, done_
    std::shared_ptr<Listener> mappingServerListener;
    std::string mappingServerStatus{kStatusNotConnect};
    std::shared_ptr<std::promise<void>> done_;
    std::shared_future<void> stopped_;

    mutable std::mutex mappingServersMutex_;  // mappingServers
    std::map<std::string, std::shared_ptr<QVServer>> mappingServers;
};

// The process-wide service on the relay's network thread.
MappingService& Service();

// The start step: serves while LocalServer.Switch is on, until stopped.
void StartQVSService(std::stop_token stop);
void StopQVSService();
// Moves the LocalServer port up past ports taken on this host (memory only).
Status LoadConf();

}  // namespace qvhub::relay
