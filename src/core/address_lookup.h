#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

// What the public-address look-ups answer when no echo service gave an address.
inline constexpr std::string_view kNoPublicIPv4 = "127.0.0.1";
inline constexpr std::string_view kNoPublicIPv6 = "::1";

// Dotted decimal, four fields 0..255 without leading zeros or blanks.
bool IsIPv4(std::string_view text);
// An IPv6 text without zone that is not an IPv4 (or IPv4-mapped) address.
bool IsIPv6(std::string_view text);
bool IsIP(std::string_view text);

// One echo service: its answer when the whole body is an address of the family, else
// the failure value. Extra CAs come from the "caFile" endpoint.
std::string GetIpv4ByCurl(const std::string& url);
std::string GetIpv6ByCurl(const std::string& url);

// The public addresses, asked from the "echoIPv4" / "echoIPv6" endpoint lists.
std::string GetExternalIP();
std::string GetExternalIPV6();

// Asks the services in list order and answers the first valid address, or the failure
// value of the family. A service that keeps silent does not hold up the next one for
// long: after a short wait the next request starts beside it.
std::string AskEchoServices(std::span<const std::string> urls, bool ipv6,
                            const std::string& caFile);

// The A records of host from the resolver ("ip", "ip:port" or "[ipv6]:port"; port 53
// when none is given), in answer order.
Result<std::vector<std::string>> ResolveWithCustomDNS(std::string_view host,
                                                      std::string_view resolver);

// The IPv4 address of host from the "dnsResolver" endpoint; an address text comes back
// unchanged without a query. Fails with "ip is nil" when the answer has no A record.
Result<std::string> GetDnsIP(std::string_view host);

// The digits after the last ":" when they run to the end of the text.
Result<std::string> ExtractPort(std::string_view address);

// The look-ups a start needs, run side by side: the public IPv4 address and the
// addresses of the given hosts (GetDnsIP of each, in the same order).
struct StartAddresses {
    std::string externalIP;
    std::vector<Result<std::string>> hosts;
};
StartAddresses LookUpStartAddresses(std::span<const std::string> hosts);

}  // namespace qvhub::core
