#include "tunnel/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <thread>

#include "core/log.h"

namespace qvhub::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::io_context& LinkIo() {
    static asio::io_context* io = [] {
        auto* ctx = new asio::io_context(1);
        std::thread([ctx] {
            auto guard = asio::make_work_guard(*ctx);
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    core::qvlog::Error("tunnel link thread: {}", e.what());
                }
            }
        }).detach();
        return ctx;
    }();
    return *io;
}

namespace {

tcp::socket OnLinkThread(tcp::socket s) {
    error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return tcp::socket(LinkIo());  // already dead: reads end at once
    const auto fd = s.release(ec);
    if (ec) return tcp::socket(LinkIo());
    return tcp::socket(LinkIo(), protocol, fd);
}

}  // namespace

TunnelLink::TunnelLink(tcp::socket socket, std::shared_ptr<FrameQueue> out)
    : socket_(OnLinkThread(std::move(socket))), out_(std::move(out)) {}

void TunnelLink::Start() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() -> asio::awaitable<void> { co_await self->ReadAhead(); },
                   asio::detached);
    asio::co_spawn(socket_.get_executor(),
                   [self]() -> asio::awaitable<void> { co_await self->out_->Run(self->socket_); },
                   // A dead writer means a dead connection: the owner's reads end too.
                   [self](std::exception_ptr) { self->Close(); });
}

asio::awaitable<void> TunnelLink::ReadAhead() {
    std::size_t made = 0;
    for (;;) {
        Block b;
        if (auto back = free_.TryReceive()) {
            b = std::move(*back);
        } else if (made < kBlocks) {
            b.data = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes);
            ++made;
        } else {
            auto waited = co_await free_.Receive();
            if (!waited) co_return;
            b = std::move(*waited);
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(b.data.get(), kBlockBytes),
                                                        asio::as_tuple(asio::use_awaitable));
        b.size = n;
        b.ec = ec;
        if (!co_await filled_.Send(std::move(b)) || ec) co_return;
    }
}

asio::awaitable<TunnelLink::Block> TunnelLink::Next() {
    auto got = co_await filled_.Receive();
    if (got) co_return std::move(*got);
    Block end;
    end.ec = asio::error::operation_aborted;
    co_return end;
}

void TunnelLink::Release(Block b) {
    b.size = 0;
    b.ec = {};
    free_.TrySend(b);  // never full: there are no more blocks than room; dropped once closed
}

void TunnelLink::Close() {
    if (closed_.exchange(true)) return;
    out_->Close();
    filled_.Close();
    free_.Close();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
    });
}

}  // namespace qvhub::tunnel
