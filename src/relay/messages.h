#pragma once

// The control objects of the mapping protocol: one compact JSON object per line, keys
// always written in this order, read by name (unknown keys ignored).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::relay {

// Message types.
inline constexpr std::int64_t kTypeLogin = 0;       // client: control login
inline constexpr std::int64_t kTypeWorkConn = 1;    // client: first line of a work connection
inline constexpr std::int64_t kTypeNewWork = 2;     // server: open one work connection
inline constexpr std::int64_t kTypeLoginReply = 3;  // server: answer to a login
inline constexpr std::int64_t kTypePing = 4;        // client: heartbeat
inline constexpr std::int64_t kTypePong = 5;        // server: heartbeat answer

struct ChannelResquest {
    std::int64_t Type = 0;
    std::string MappingName;       // "proxy_name"
    std::string PrivConnectToken;  // "auth_key"
    bool FlagEncryption = false;   // "use_encryption"
    bool FlagGzip = false;         // "use_gzip"
    std::string ProxyType;         // "proxy_type"
    std::int64_t MappingPort = 0;  // "mapping_port"
    std::int64_t Timestamp = 0;    // "timestamp"
    bool operator==(const ChannelResquest&) const = default;
};

struct ChannelResponse {
    std::int64_t Type = 0;
    std::int64_t Code = 0;
    std::string Msg;
    std::int64_t Port = 0;
    bool operator==(const ChannelResponse&) const = default;
};

// Compact JSON, without the line's "\n".
std::string ToJson(const ChannelResquest& m);
std::string ToJson(const ChannelResponse& m);

// A line (its "\n" and surrounding white space allowed) as an object; a key of the wrong
// type is an error, null leaves the field at its default.
Result<ChannelResquest> ParseRequest(std::string_view line);
Result<ChannelResponse> ParseResponse(std::string_view line);

// MD5 hex of name, token and the decimal timestamp joined with nothing between.
std::string LoginKey(std::string_view name, std::string_view token, std::int64_t timestamp);
// Compares a received key with the expected one in constant time.
bool LoginKeyMatches(std::string_view expected, std::string_view received);

// The line with the value of "auth_key" shown as "***", for log records.
std::string RedactLine(std::string_view line);

}  // namespace qvhub::relay
