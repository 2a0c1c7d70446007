#include "relay/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/address_lookup.h"

namespace qvhub::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadAhead = 4096;
// Buffers one WriteNow hands the kernel; the rest go with the waiting write.
constexpr std::size_t kWriteNowBuffers = 128;

std::string Text(const tcp::endpoint& e) {
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

bool PeerEnded(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

Conn::Conn(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ec;
    if (auto e = socket_.local_endpoint(ec); !ec) {
        localEndpoint_ = e;
        local_ = Text(e);
    }
    if (auto e = socket_.remote_endpoint(ec); !ec) remote_ = Text(e);
}

Conn::~Conn() {
    error_code ec;
    socket_.close(ec);
}

asio::awaitable<Conn::Line> Conn::ReadLine(std::size_t maxLine) {
    LineReader reader(maxLine);
    if (buf_.empty()) buf_.resize(kReadAhead);
    for (;;) {
        if (begin_ < end_) {
            auto used = reader.Put({buf_.data() + begin_, end_ - begin_});
            if (!used) co_return Line{reader.Take(), make_error_code(boost::system::errc::message_size)};
            begin_ += *used;
            if (reader.Done()) co_return Line{reader.Take(), {}};
        }
        error_code ec;
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
        begin_ = 0;
        end_ = n;
        if (ec) {
            if (PeerEnded(ec)) {
                std::unique_lock lock(mutex_);
                closeFlag_ = true;
            }
            co_return Line{reader.Take(), ec};
        }
    }
}

std::vector<std::uint8_t> Conn::TakeBuffered() {
    std::vector<std::uint8_t> bytes(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                    buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    begin_ = end_ = 0;
    buf_ = {};  // a pipe reads on its own from now on; a held-open one keeps no buffer
    return bytes;
}

std::shared_ptr<platform::ReadAhead> Conn::ReadOnHelper(int paceBy) {
    auto reader = std::make_shared<platform::ReadAhead>(
        platform::DuplicateOnto(platform::ReadAheadIo(socket_.get_executor()), socket_),
        platform::ReadAhead::kBlocks, paceBy);
    reader->Start();
    return reader;
}

asio::awaitable<error_code> Conn::WaitReadable() {
    error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

std::size_t Conn::ReadNow(std::span<std::uint8_t> into, error_code& ec) {
    ec = {};
    for (;;) {
        const auto n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ec = asio::error::eof;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ec = asio::error::would_block;
        } else {
            ec = error_code(errno, boost::system::system_category());
        }
        return 0;
    }
}

bool Conn::LooksAlive() {
    if (IsClosed()) return false;
    if (end_ > begin_) return true;  // bytes behind the control line are there to be carried
    char byte = 0;
    const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

asio::awaitable<error_code> Conn::Write(std::string_view text) {
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(text.data(), text.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<error_code> Conn::Write(std::span<const std::uint8_t> bytes) {
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<error_code> Conn::Write(std::span<const asio::const_buffer> buffers) {
    error_code ec;
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

std::size_t Conn::WriteNow(std::span<const asio::const_buffer> buffers, error_code& ec) {
    ec = {};
    iovec iov[kWriteNowBuffers];
    std::size_t count = 0;
    for (const auto& b : buffers) {
        if (count == kWriteNowBuffers) break;
        iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        const auto n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
        return 0;
    }
}

void Conn::Close() {
    {
        std::unique_lock lock(mutex_);
        if (released_) return;
        released_ = true;
        closeFlag_ = true;
    }
    // The socket is touched only from its own executor; from there the close is immediate.
    auto self = weak_from_this().lock();
    if (!self) {
        error_code ec;
        socket_.close(ec);
        return;
    }
    asio::dispatch(socket_.get_executor(), [self] { platform::ShutDownAndClose(self->socket_); });
}

bool Conn::IsClosed() const {
    std::shared_lock lock(mutex_);
    return closeFlag_;
}

Listener::Listener(tcp::acceptor acceptor, std::chrono::milliseconds retryPause)
    : acceptor_(std::move(acceptor)), retryPause_(retryPause) {
    error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
}

Listener::~Listener() {
    accept_.Close();
}

Result<std::shared_ptr<Listener>> Listener::Listen(asio::any_io_executor ex, std::string_view host,
                                                   std::int64_t port,
                                                   std::chrono::milliseconds retryPause) {
    const std::string address = fmt::format("{}:{}", host, port);
    if (port < 0 || port > 65535) return Fail("listen tcp4: address {}: invalid port", address);
    error_code ec;
    auto ip = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) {
        tcp::resolver resolver(ex);
        auto results = resolver.resolve(tcp::v4(), std::string(host), "", ec);
        if (ec || results.empty()) return Fail("listen tcp4: lookup {}: {}", host, ec.message());
        ip = results.begin()->endpoint().address().to_v4();
    }
    tcp::acceptor acceptor(ex);
    const tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    if (acceptor.open(tcp::v4(), ec); !ec)
        if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); !ec)
            if (acceptor.bind(ep, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen tcp4 {}: bind: {}", address, ec.message());
    auto l = std::make_shared<Listener>(std::move(acceptor), retryPause);
    asio::co_spawn(ex, [l]() { return l->AcceptLoop(); }, asio::detached);
    return l;
}

asio::awaitable<void> Listener::AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (closeFlag_) co_return;
            asio::steady_timer pause(acceptor_.get_executor(), retryPause_);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto conn = std::make_shared<Conn>(std::move(socket));
        if (!co_await accept_.Send(conn)) {
            conn->Close();
            co_return;
        }
    }
}

asio::awaitable<Result<ConnPtr>> Listener::Accept() {
    auto r = co_await accept_.Receive();
    if (!r) co_return Fail("channel close");
    co_return std::move(*r);
}

void Listener::Close() {
    if (closeFlag_.exchange(true)) return;
    accept_.Close();
    auto self = weak_from_this().lock();
    if (!self) return;
    asio::dispatch(acceptor_.get_executor(), [self] {
        error_code ec;
        self->acceptor_.close(ec);
    });
}

asio::awaitable<Result<ConnPtr>> ConnectServer(asio::any_io_executor ex, std::string host,
                                               std::int64_t port) {
    error_code ec;
    auto ip = asio::ip::make_address_v4(host, ec);
    if (ec) {
        if (auto found = core::GetDnsIP(host)) host = *found;
        ip = asio::ip::make_address_v4(host, ec);
    }
    const std::string address = fmt::format("{}:{}", host, port);
    if (port < 0 || port > 65535) co_return Fail("dial tcp4: address {}: invalid port", address);
    tcp::endpoint ep;
    if (!ec) {
        ep = tcp::endpoint(ip, static_cast<std::uint16_t>(port));
    } else {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(
            tcp::v4(), host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || results.empty())
            co_return Fail("dial tcp4: lookup {}: {}", host, ec ? ec.message() : "no address");
        ep = results.begin()->endpoint();
    }
    tcp::socket socket(ex);
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail("dial tcp {}: {}", address, ec.message());
    co_return std::make_shared<Conn>(std::move(socket));
}

}  // namespace qvhub::relay
