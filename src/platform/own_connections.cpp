#include "platform/own_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

namespace qvhub::platform {

std::string NormalisePeer(std::string_view address) {
    std::string text(address);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return buf;
    }
    return text;
}

OwnConnections::Mark::Mark(OwnConnections* owner, std::string address, std::uint16_t port)
    : owner_(owner), address_(std::move(address)), port_(port) {}

OwnConnections::Mark::Mark(Mark&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), address_(std::move(o.address_)), port_(o.port_) {}

OwnConnections::Mark& OwnConnections::Mark::operator=(Mark&& o) noexcept {
    if (this != &o) {
        if (owner_) owner_->Remove(address_, port_);
        owner_ = std::exchange(o.owner_, nullptr);
        address_ = std::move(o.address_);
        port_ = o.port_;
    }
    return *this;
}

OwnConnections::Mark::~Mark() {
    if (owner_) owner_->Remove(address_, port_);
}

OwnConnections::Mark OwnConnections::Register(std::string_view localAddress,
                                              std::uint16_t localPort) {
    std::string a = NormalisePeer(localAddress);
    {
        std::lock_guard lock(ownConnectionsMutex_);
        ++open_[{a, localPort}];
    }
    return Mark(this, std::move(a), localPort);
}

bool OwnConnections::Contains(std::string_view address, std::uint16_t port) const {
    const auto a = NormalisePeer(address);
    std::lock_guard lock(ownConnectionsMutex_);
    return open_.contains({a, port});
}

void OwnConnections::Remove(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(ownConnectionsMutex_);
    auto it = open_.find({address, port});
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

OwnConnections& OwnConnectionRegistry() {
    // Never destroyed: connections on threads that outlive main's return still leave it.
    static auto* registry = new OwnConnections;
    return *registry;
}

}  // namespace qvhub::platform
