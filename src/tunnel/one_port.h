#pragma once

// What the local tunnel's relay recognises in a visitor's chunk before it forwards it: a
// TLS handshake record, a plain HTTP request head and its URL text, the paths it refuses.
// No I/O here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::tunnel {

// At least 5 bytes: a handshake record (22) of version 0x0300..0x0304. The record length
// is not looked at.
bool IsTLSHandshake(std::span<const std::uint8_t> chunk);

// The chunk begins with one of the nine method names, byte for byte.
bool StartsWithHttpMethod(std::span<const std::uint8_t> chunk);

// Parses the chunk as one HTTP/1.x request head; the request target as received. A head
// that the chunk does not hold whole is an error.
Result<std::string> HandleHTTPAndGetURL(std::span<const std::uint8_t> chunk);

// The blocked web-interface path that the URL text names: equal to it, or it followed by
// "/". Works on the text as received, so a query makes it pass.
std::optional<std::string_view> BlockedPath(std::string_view url);

// The answer to a blocked request.
std::string BlockRefusal(std::string_view url);

// Every query value of a URL text replaced by asterisks (the names stay): queries can
// carry sign-in values.
std::string MaskQuery(std::string_view url);

// scheme://host + target, unless the target already names an absolute URL.
std::string BuildFullURL(std::string_view target, std::string_view host, std::string_view scheme);

std::string TlsVersionToString(std::uint16_t version);

}  // namespace qvhub::tunnel
