#pragma once

// What both proxies may reach, and their credential test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::proxy {

// Global unicast: not unspecified, loopback, link-local, multicast or 255.255.255.255;
// private ranges pass. IPv4-mapped addresses are judged as IPv4.
bool IsGlobalUnicast(const boost::asio::ip::address& address);

// IPv4-mapped addresses in their IPv4 form.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The addresses of this machine's interfaces that are up (IPv4-mapped as IPv4).
std::vector<boost::asio::ip::address> UpInterfaceAddresses();

// An address text, or a name resolved once: its first IPv4 address, else its first.
boost::asio::awaitable<Result<boost::asio::ip::address>> ResolveOnce(std::string host);

// Constant-time comparison of two secrets (their SHA-256 digests).
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qvhub::proxy
