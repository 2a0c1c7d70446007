#include "tunnel/link.h"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <exception>

#include "core/log.h"

namespace qvhub::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::io_context& LinkIo() {
    static asio::io_context& io = platform::NewThreadIo(
        [](const std::exception& e) { core::qvlog::Error("tunnel link thread: {}", e.what()); });
    return io;
}

asio::io_context& TargetIo(std::uint16_t key) {
    static const auto ios = [] {
        std::array<asio::io_context*, kTargetThreads> made{};
        for (auto& io : made)
            io = &platform::NewThreadIo(
                [](const std::exception& e) { core::qvlog::Error("tunnel target thread: {}", e.what()); });
        return made;
    }();
    return *ios[key % kTargetThreads];
}

TunnelLink::TunnelLink(tcp::socket socket, std::shared_ptr<FrameQueue> out)
    : reader_(std::make_shared<platform::ReadAhead>(platform::MoveOnto(LinkIo(), std::move(socket)), kBlocks)),
      out_(std::move(out)) {}

void TunnelLink::Start() {
    reader_->Start();
    auto self = shared_from_this();
    asio::co_spawn(reader_->Socket().get_executor(),
                   [self]() -> asio::awaitable<void> { co_await self->out_->Run(self->reader_->Socket()); },
                   // A dead writer means a dead connection: the owner's reads end too.
                   [self](std::exception_ptr) { self->Close(); });
}

asio::awaitable<TunnelLink::Block> TunnelLink::Next() {
    co_return co_await reader_->Next();
}

void TunnelLink::Release(Block b) {
    reader_->Release(std::move(b));
}

void TunnelLink::Close() {
    if (reader_->Closed()) return;
    out_->Close();
    reader_->Close();
}

}  // namespace qvhub::tunnel
