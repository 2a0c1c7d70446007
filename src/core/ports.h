#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvhub::core {

struct PortCheck {
    std::int64_t port;
    bool failed;
    std::string message;
};

// Checks a port typed into a form: (port, false, "success") or (-1, true, reason).
PortCheck CheckPortInvaildString(std::string_view text);

// True when the TCP port cannot be listened on at the wildcard address.
bool PortUse(std::int64_t port);

// Protocol "UDP" (exactly) tests a UDP bind; anything else is PortUse.
bool ProtocolPortUse(std::int64_t port, std::string_view protocol);

// True when something answers at host:port within a second; an IPv6 host must carry
// its brackets.
bool PortUseByAddr(std::string_view host, std::int64_t port, std::string_view protocol);

// One item of a port-range list: "8080" or "10000-60000".
bool isValidRange(std::string_view item);
bool IsValidRanges(std::string_view list);
bool IsPortInRange(std::uint16_t port, std::string_view list);

// The next free port admitted by the list, from the process-wide cursor; 0 for none.
std::uint16_t GetValidPort(std::string_view list);

}  // namespace qvhub::core
