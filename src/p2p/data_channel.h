#pragma once

// The mappings of one slot cycle over its data channel. The listening side opens each
// mapping's local TCP listener or UDP socket and carries what arrives there to the peer
// under a 16-bit id; the connecting side dials the target that the peer's frames name
// and carries the answers back. Everything runs on the slot run's io_context (one
// thread), which is what serialises the tables: web requests post to it.
//
// Target dials run off the channel's reader and are bounded in time; frames of an id
// whose dial is pending wait in a small bounded queue, and after a failed dial the id's
// frames are dropped until its close frame. UDP ids are kept per mapping and sender and
// expire when idle.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/mapping_wire.h"
#include "platform/own_connections.h"
#include "tunnel/write_queue.h"

namespace qvhub::p2p {

struct MappingConfig {
    std::string name;
    std::uint16_t listenPort = 0;
    std::string connectIP;
    std::uint16_t connectPort = 0;
    bool udp = false;
};

struct ChannelLimits {
    std::chrono::milliseconds targetDial{10'000};
    std::chrono::milliseconds udpIdle{60'000};
    std::size_t pendingBytes = 256 * 1024;  // frames waiting for one id's dial
    // One carried TCP connection's own queue, beyond its socket buffer: a local client
    // (`peerQueueBytes`) or target (`targetQueueBytes`) whose queue stays full for
    // `overflowGrace` (the channel's reader waits that long for it), or that blocks one write
    // longer than `writeStall`, is closed.
    std::size_t peerQueueBytes = 4 * 1024 * 1024;
    std::size_t targetQueueBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds writeStall{60'000};
    std::chrono::milliseconds overflowGrace{1'000};
    // Live UDP ids per mapping (listening side) and UDP target sockets per channel
    // (connecting side); beyond them the longest idle go first.
    std::size_t udpSourcesPerMapping = 2048;
    std::size_t udpTargets = 4096;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
  public:
    using ResultHook = std::function<void(const std::string& name, const std::string& result)>;

    DataChannel(boost::asio::any_io_executor ex, ChannelLimits limits, ResultHook result);

    // Opens the mapping's listener (replacing one of the same name) and starts its task;
    // answers the mapping's result ("success" or "listen error").
    std::string Listen(const MappingConfig& m);
    // Closes the mapping's listener; its carried connections go on until they end.
    void CloseListener(const std::string& name);
    // The link is up: frames go out on `channel` from now on.
    void Attach(std::shared_ptr<boost::asio::ip::tcp::socket> channel);
    // One frame's payload from the channel's reader.
    boost::asio::awaitable<void> OnFrame(std::span<const std::uint8_t> payload);
    // Whole stream data frames of one id from the reader's buffer (TakeMappingRun): their
    // data goes to the socket in one write when nothing is queued for it.
    boost::asio::awaitable<void> OnRun(const MappingRun& run);
    // The end of the cycle: listeners, carried connections and the writer closed.
    void Close();

    std::size_t ListenCount() const { return listenPool_.size(); }
    std::size_t ConnectCount() const { return connectPool_.size(); }

  private:
    using tcp = boost::asio::ip::tcp;
    using udp = boost::asio::ip::udp;

    struct Listener {
        std::shared_ptr<tcp::acceptor> acceptor;
        std::shared_ptr<udp::socket> socket;
    };
    // The listening side of a carried connection.
    struct ListenConn {
        std::shared_ptr<tcp::socket> conn;
        std::shared_ptr<tunnel::FrameQueue> toLocal;
        std::shared_ptr<udp::socket> udpSocket;  // the mapping's socket
        udp::endpoint sender;
        std::string mapping;
        std::chrono::steady_clock::time_point last;
    };
    // The connecting side.
    struct ConnectConn {
        enum class State { Dialling, Open, Failed } state = State::Dialling;
        bool isUdp = false;
        std::uint64_t serial = 0;
        std::shared_ptr<tcp::socket> conn;
        platform::OwnConnections::Mark mark;
        std::shared_ptr<tunnel::FrameQueue> toTarget;
        std::shared_ptr<udp::socket> udpSocket;
        std::vector<std::vector<std::uint8_t>> pending;
        std::size_t pendingBytes = 0;
        std::chrono::steady_clock::time_point last;  // UDP: the last datagram either way
    };
    using UdpIds = std::map<std::pair<std::string, udp::endpoint>, std::uint16_t>;

    std::optional<std::uint16_t> TakeId();
    bool Send(std::vector<std::uint8_t> frame);  // control frames: never wait
    boost::asio::awaitable<bool> SendData(std::vector<std::uint8_t> frame);
    void FailTarget(std::uint16_t id, const char* why);
    void DropSlowPeer(std::uint8_t kind, std::uint16_t id, tcp::socket& socket);
    // Data towards one carried connection's socket; its pointers are copied, as the entry may
    // go while the reader waits for room.
    boost::asio::awaitable<void> PassOn(std::uint8_t kind, std::uint16_t id, std::shared_ptr<tcp::socket> socket,
                                        std::shared_ptr<tunnel::FrameQueue> queue,
                                        std::span<const std::span<const std::uint8_t>> data, std::size_t size);
    UdpIds::iterator ForgetSender(UdpIds::iterator it);
    void ForgetIdleSenders(const std::string& mapping);
    void CloseUdpTarget(ConnectConn& c);
    void CloseIdleUdpTargets();
    boost::asio::awaitable<void> Handle(const MappingFrame& f);

    static boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<DataChannel> self, std::string name,
                                                   std::shared_ptr<tcp::acceptor> acceptor,
                                                   std::uint32_t ip, std::uint16_t port);
    static boost::asio::awaitable<void> UdpLoop(std::shared_ptr<DataChannel> self, std::string name,
                                                std::shared_ptr<udp::socket> socket, std::uint32_t ip,
                                                std::uint16_t port);
    static boost::asio::awaitable<void> ProcessListenData(std::shared_ptr<DataChannel> self,
                                                          std::uint16_t id,
                                                          std::shared_ptr<tcp::socket> conn,
                                                          std::uint32_t ip, std::uint16_t port);
    static boost::asio::awaitable<void> DialTarget(std::shared_ptr<DataChannel> self, std::uint16_t id,
                                                   std::uint64_t serial, bool udp, std::uint32_t ip,
                                                   std::uint16_t port);
    static boost::asio::awaitable<void> SendConnectData(std::shared_ptr<DataChannel> self,
                                                        std::uint16_t id, std::uint64_t serial);
    static boost::asio::awaitable<void> SweepUdp(std::shared_ptr<DataChannel> self);

    boost::asio::any_io_executor ex_;
    const ChannelLimits limits_;
    ResultHook result_;
    std::shared_ptr<tunnel::FrameQueue> out_;  // the channel's writer; null until Attach
    std::map<std::string, Listener> listeners_;
    std::map<std::uint16_t, ListenConn> listenPool_;
    UdpIds udpIds_;
    std::map<std::string, std::size_t> udpCounts_;  // live UDP ids per mapping
    std::size_t udpTargets_ = 0;                     // open UDP target sockets
    std::map<std::uint16_t, ConnectConn> connectPool_;
    std::uint16_t nextId_ = 0;
    std::uint64_t nextSerial_ = 1;
    boost::asio::steady_timer sweep_;
    bool closed_ = false;
};

}  // namespace qvhub::p2p
