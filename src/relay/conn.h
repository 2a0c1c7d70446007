#pragma once

// The TCP layer under the mapping protocol: a connection with a read-ahead buffer (so
// bytes behind a control line stay for the pipe) and a close that happens once, a
// listener that hands accepted connections over one at a time, and the dialer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/read_ahead.h"
#include "relay/line_reader.h"

namespace qvhub::relay {

using boost::system::error_code;

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    explicit Conn(boost::asio::ip::tcp::socket socket);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    struct Line {
        std::string text;  // with its "\n"; at an error, what came so far
        error_code ec;     // boost::asio::error::eof at the end of the stream
    };
    // One control line. The end of the stream or a reset marks the connection closed;
    // a line longer than maxLine answers errc::message_size.
    boost::asio::awaitable<Line> ReadLine(std::size_t maxLine = kMaxControlLine);
    // For a pipe: the bytes read ahead of a control line, moved out (the buffer goes too).
    std::vector<std::uint8_t> TakeBuffered();
    // A reader of the socket on the read-ahead thread of this connection's network thread;
    // the connection keeps writing, and Close still ends both. With `paceBy` (the
    // descriptor the bytes go to) the reader is paced by it (platform::ReadAhead).
    std::shared_ptr<platform::ReadAhead> ReadOnHelper(int paceBy = -1);
    // Waits until the socket has bytes (or an end) to read.
    boost::asio::awaitable<error_code> WaitReadable();
    // What the socket has now, at most `into.size()` bytes, without waiting: 0 with
    // would_block when nothing is there, 0 with eof at the end of the stream.
    std::size_t ReadNow(std::span<std::uint8_t> into, error_code& ec);
    // The socket's descriptor, to pace a reader by (-1 once closed).
    int Descriptor() { return socket_.is_open() ? socket_.native_handle() : -1; }
    // Writes everything; no lock (one writer per connection).
    boost::asio::awaitable<error_code> Write(std::string_view text);
    boost::asio::awaitable<error_code> Write(std::span<const std::uint8_t> bytes);
    // Writes every buffer in order, gathered into as few system calls as the OS allows.
    boost::asio::awaitable<error_code> Write(std::span<const boost::asio::const_buffer> buffers);
    // What the socket takes of `buffers` now, without waiting (0 when it takes nothing).
    std::size_t WriteNow(std::span<const boost::asio::const_buffer> buffers, error_code& ec);

    // Not closed here, and the peer has neither ended nor reset the connection (bytes
    // waiting to be read count as alive). Never waits.
    bool LooksAlive();
    // Closes once, from any thread; blocked reads and writes fail at once.
    void Close();
    bool IsClosed() const;
    const std::string& GetLocalAddr() const { return local_; }
    const std::string& GetRemoteAddr() const { return remote_; }
    const boost::asio::ip::tcp::endpoint& LocalEndpoint() const { return localEndpoint_; }
    boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

  private:
    boost::asio::ip::tcp::socket socket_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::string local_, remote_;
    boost::asio::ip::tcp::endpoint localEndpoint_;
    mutable std::shared_mutex mutex_;  // connMutex: guards closeFlag_ and released_
    bool closeFlag_ = false;
    bool released_ = false;
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Listens on host:port (IPv4, SO_REUSEADDR) and starts the accept task on `ex`.
    // Failed accepts on an open listener are retried after `retryPause`.
    static Result<std::shared_ptr<Listener>> Listen(boost::asio::any_io_executor ex,
                                                    std::string_view host, std::int64_t port,
                                                    std::chrono::milliseconds retryPause);
    ~Listener();

    // The next connection; "channel close" once the listener is closed.
    boost::asio::awaitable<Result<ConnPtr>> Accept();
    // Closes once, from any thread: wakes every Accept; a connection being handed over is
    // closed.
    void Close();
    std::uint16_t Port() const { return port_; }

    Listener(boost::asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds retryPause);

  private:
    boost::asio::awaitable<void> AcceptLoop();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::chrono::milliseconds retryPause_;
    std::uint16_t port_ = 0;
    platform::Channel<ConnPtr> accept_{0};
    std::atomic<bool> closeFlag_{false};
};

// Dials host:port over IPv4. A host name is looked up with GetDnsIP first, and used
// unchanged when that fails.
boost::asio::awaitable<Result<ConnPtr>> ConnectServer(boost::asio::any_io_executor ex,
                                                      std::string host, std::int64_t port);

}  // namespace qvhub::relay
