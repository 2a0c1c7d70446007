#pragma once

// One cycle of a slot after its registration: the server's answer, the punch attempts
// (or the wait for the peer's IPv6 dial), the relay decision, the data channel and the
// link watch. Everything runs on the slot run's io_context, one thread, so the cycle's
// state needs no lock; what web requests see goes out through the hooks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/data_channel.h"
#include "p2p/p2p_timings.h"
#include "p2p/slots.h"
#include "platform/clock.h"
#include "platform/raw_tcp.h"
#include "platform/read_ahead.h"

namespace qvhub::p2p {

struct LinkHooks {
    std::function<void(const std::string&)> result;  // the slot's Result
    std::function<bool()> switchOn;                  // the slot is on and this run current
    std::function<void(const HandlerView&)> publish;
    std::function<bool()> brFlag;                     // this side allows the relay
    std::function<void()> linkUp;                     // the mappings' start, after the pause
};

class Link : public std::enable_shared_from_this<Link> {
  public:
    Link(boost::asio::any_io_executor ex, std::shared_ptr<boost::asio::ip::tcp::socket> server,
         std::string localIP, std::uint16_t localPort, std::shared_ptr<DataChannel> mappings);

    // Reads the answer and runs the link until it ends or cannot be made.
    boost::asio::awaitable<void> WaitServerNotify(int slot, const P2pTimings& t,
                                                  platform::Clock& clock, LinkHooks hooks);
    // The IPv6 listener of this cycle; storePort saves a changed import port (false: give up).
    static boost::asio::awaitable<void> ListenIPv6(std::shared_ptr<Link> self, std::uint16_t port,
                                                   std::function<bool(std::uint16_t)> storePort);
    // Ends the cycle: every socket and listener closed, and the channel's reads on the link
    // thread with them.
    void Close();

  private:
    boost::asio::awaitable<void> ConnectPeerNode(std::string address, const P2pTimings& t,
                                                 platform::Clock& clock, const LinkHooks& hooks);
    static boost::asio::awaitable<void> ReadTunnelData(std::shared_ptr<Link> self);
    static boost::asio::awaitable<void> WatchSyn(std::shared_ptr<Link> self);
    static boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);
    void TakeChannel(std::shared_ptr<boost::asio::ip::tcp::socket> conn);
    HandlerView View() const;

    boost::asio::any_io_executor ex_;
    std::shared_ptr<boost::asio::ip::tcp::socket> server_;  // ServerConn
    std::shared_ptr<boost::asio::ip::tcp::socket> p2p_;     // P2PConn
    std::shared_ptr<platform::ReadAhead> channelReads_;     // p2p_ read on the link thread
    std::shared_ptr<boost::asio::ip::tcp::acceptor> ipv6Listener_;
    std::shared_ptr<platform::RawTcpSocket> raw_;
    boost::asio::steady_timer answerReady_;  // cancelled once the answer is read
    boost::asio::steady_timer linkEvent_;    // cancelled when the channel ends
    std::string localIP_;
    std::uint16_t localPort_ = 0;
    std::string remoteIP_;
    std::uint16_t remotePort_ = 0;
    std::string remoteAddr_;
    std::string remoteNatType_;
    std::string remoteBrFlag_;
    std::string brServer_;
    std::string peerIpv6_;  // the answer's IPv6 address, for the listener's check
    std::string currentStatus_;
    std::vector<std::uint8_t> leftover_;  // bytes behind the answer (relayed frames)
    bool answerRead_ = false;
    bool tunnelSwitch_ = false;
    bool relayed_ = false;
    bool closed_ = false;
    std::function<void(const HandlerView&)> publish_;
    std::shared_ptr<DataChannel> mappings_;  // the mappings carried over the channel
};

}  // namespace qvhub::p2p
