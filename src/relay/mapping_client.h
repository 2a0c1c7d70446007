#pragma once

// The port-mapping client: every entry publishes one local TCP target on the selected
// relay's mapping server. A started entry keeps one control connection (login, heartbeats,
// reconnects with growing pauses) and opens a work connection for each outside connection
// the server announces.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relay/conn.h"
#include "relay/pipe.h"
#include "relay/relay_timings.h"

namespace qvhub::relay::client {

// Status texts of an entry.
inline constexpr std::string_view kNotConnect = "not connect";
inline constexpr std::string_view kTryConnect = "try connect server";
inline constexpr std::string_view kConnectServerFailed = "connect server failed";
inline constexpr std::string_view kConnectLocalFailed = "connect local failed";
inline constexpr std::string_view kConnectRemoteFailed = "connect remote failed";

// One entry. The fields from ConnServer on are guarded by MappingClientsLock().
struct QVClient {
    BaseConf conf;  // Name, Type "tcp", MappingPort (0: the server picks), encryption on
    std::string LocalIP;
    std::int64_t LocalPort = 0;

    ConnPtr ConnServer;  // the current control connection
    std::string FailedMsg{kNotConnect};
    bool ServerStatus = true;            // the entry is to keep a control connection
    bool StartStatus = false;            // switched on
    std::int64_t SecondMappingport = 0;  // the port the server opened
    bool controlRunning = false;         // a control process runs for this entry
    // The last control process ended because the server's port was taken (a mapping of
    // an earlier session not yet timed out there): the periodic check tries it again.
    bool portInUse = false;
};
using ClientPtr = std::shared_ptr<QVClient>;

// mappingClientsLock: the table, the guarded fields of every entry and the edits of the
// stored MappingData list that go with them. Never held across I/O, a sleep or a queue wait.
std::mutex& MappingClientsLock();
// mappingClients, by entry name.
std::map<std::string, ClientPtr>& MappingClients();

// (code, message) of an entry operation: 0 success, 1 failure.
struct Answer {
    int code = 0;
    std::string msg;
    bool operator==(const Answer&) const = default;
};

// The checks of a new entry's values; an empty text when they pass.
std::string CheckEntryValues(std::string_view name, std::string_view ip, std::int64_t port,
                             std::int64_t mappingPort);
// Validates and puts a new idle entry into the table.
Answer InitMappingAddr(const std::string& name, const std::string& ip, std::int64_t port,
                       std::int64_t mappingPort, bool startStatus);
// Loads the stored entries once at start (none is started); invalid records are dropped.
Status LoadConf();

// The pause before the next reconnect attempt after one that used `pause`.
std::chrono::milliseconds NextReconnectPause(std::chrono::milliseconds pause,
                                             std::chrono::milliseconds cap);

// The waits before the reconnect attempts of one control process. After the loss of a
// connection that proved sound (the server answered a heartbeat) the first attempt follows
// at once and the pauses start again from the first; a connection lost before any answer
// (a relay that drops every session after its login) goes on with the schedule where it
// was, so such a relay sees logins at the same growing pauses as failed ones.
class ReconnectSchedule {
  public:
    ReconnectSchedule(std::chrono::milliseconds first, std::chrono::milliseconds cap)
        : first_(first), cap_(cap), pause_(first) {}
    // How long to wait before the next attempt (zero: at once).
    std::chrono::milliseconds NextWait();
    // The current connection answered a heartbeat.
    void Sound();

  private:
    std::chrono::milliseconds first_, cap_, pause_;
    bool immediate_ = false;
};

// A login refusal that says the server's port is taken ("mappingport:P already in use").
bool PortInUseRefusal(std::string_view msg);

// Sets the status text under the lock.
void SetFailedMsg(QVClient& e, std::string_view text);
std::string FailedMsg(const QVClient& e);

// Starts the entry's control process on the relay's network thread unless one runs; the
// answer tells whether a new one was started. Takes the lock itself.
bool StartControl(const ClientPtr& e);
// Clears ServerStatus and closes the control connection; the process ends on its own.
// Answers whether a connection was open. Call with the lock held.
bool StopControlLocked(QVClient& e);

boost::asio::awaitable<void> ControlProcess(ClientPtr e, RelayTimings timings);

}  // namespace qvhub::relay::client
