#pragma once

// Connections that the service itself opened to its own ports (relays of outside
// traffic). A request on one of them never gets the loopback sign-in. Whoever dials a
// loopback target registers its local end after connect and before it forwards the first
// byte; the mark removes itself when it goes out of scope.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qvhub::platform {

// An address text in its plain form: IPv4-mapped IPv6 as IPv4, IPv6 compressed.
std::string NormalisePeer(std::string_view address);

class OwnConnections {
  public:
    class Mark {
      public:
        Mark() = default;
        Mark(Mark&& o) noexcept;
        Mark& operator=(Mark&& o) noexcept;
        ~Mark();

      private:
        friend class OwnConnections;
        Mark(OwnConnections* owner, std::string address, std::uint16_t port);
        OwnConnections* owner_ = nullptr;
        std::string address_;
        std::uint16_t port_ = 0;
    };

    Mark Register(std::string_view localAddress, std::uint16_t localPort);
    bool Contains(std::string_view address, std::uint16_t port) const;

  private:
    void Remove(const std::string& address, std::uint16_t port);
    mutable std::mutex ownConnectionsMutex_;
    std::map<std::pair<std::string, std::uint16_t>, int> open_;
};
OwnConnections& OwnConnectionRegistry();

}  // namespace qvhub::platform
