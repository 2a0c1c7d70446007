#include "relay/messages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "relay/pcrypto.h"
#include "core/json_read.h"
#include "core/json_text.h"

namespace qvhub::relay {
namespace {

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
}

const char* Bool(bool b) {
    return b ? "true" : "false";
}

// Reads `key` into `field` when present and not null; a wrong type fails.
template <class T>
Status Read(const nlohmann::json& j, const char* key, T& field) {
    auto v = core::JsonGetOr<T>(j, key, field);
    if (!v) {
        if constexpr (std::is_same_v<T, bool>)
            return Fail("json: field {} is not a bool", key);
        else if constexpr (std::is_same_v<T, std::string>)
            return Fail("json: field {} is not a string", key);
        else
            return Fail("json: field {} is not an int64", key);
    }
    field = std::move(*v);
    return {};
}

Result<nlohmann::json> ParseObject(std::string_view line) {
    auto j = core::ParseJson(line);
    if (j.is_discarded()) return Fail("invalid JSON");
    if (!j.is_object()) return Fail("json: not an object");
    return j;
}

}  // namespace

std::string ToJson(const ChannelResquest& m) {
    std::string out = fmt::format("{{\"type\":{},\"proxy_name\":", m.Type);
    AppendString(out, m.MappingName);
    out += ",\"auth_key\":";
    AppendString(out, m.PrivConnectToken);
    out += fmt::format(",\"use_encryption\":{},\"use_gzip\":{},\"proxy_type\":",
                       Bool(m.FlagEncryption), Bool(m.FlagGzip));
    AppendString(out, m.ProxyType);
    out += fmt::format(",\"mapping_port\":{},\"timestamp\":{}}}", m.MappingPort, m.Timestamp);
    return out;
}

std::string ToJson(const ChannelResponse& m) {
    std::string out = fmt::format("{{\"type\":{},\"code\":{},\"msg\":", m.Type, m.Code);
    AppendString(out, m.Msg);
    out += fmt::format(",\"port\":{}}}", m.Port);
    return out;
}

Result<ChannelResquest> ParseRequest(std::string_view line) {
    auto j = ParseObject(line);
    if (!j) return std::unexpected(j.error());
    ChannelResquest m;
    for (auto s : {Read(*j, "type", m.Type), Read(*j, "proxy_name", m.MappingName),
                   Read(*j, "auth_key", m.PrivConnectToken),
                   Read(*j, "use_encryption", m.FlagEncryption), Read(*j, "use_gzip", m.FlagGzip),
                   Read(*j, "proxy_type", m.ProxyType), Read(*j, "mapping_port", m.MappingPort),
                   Read(*j, "timestamp", m.Timestamp)})
        if (!s) return std::unexpected(s.error());
    return m;
}

Result<ChannelResponse> ParseResponse(std::string_view line) {
    auto j = ParseObject(line);
    if (!j) return std::unexpected(j.error());
    ChannelResponse m;
    for (auto s : {Read(*j, "type", m.Type), Read(*j, "code", m.Code), Read(*j, "msg", m.Msg),
                   Read(*j, "port", m.Port)})
        if (!s) return std::unexpected(s.error());
    return m;
}

std::string LoginKey(std::string_view name, std::string_view token, std::int64_t timestamp) {
    return EncryptedToken(fmt::format("{}{}{}", name, token, timestamp));
}

bool LoginKeyMatches(std::string_view expected, std::string_view received) {
    if (expected.size() != received.size()) return false;
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

std::string RedactLine(std::string_view line) {
    std::string out(line);
    std::size_t from = 0;
    for (;;) {
        const auto key = out.find("\"auth_key\"", from);
        if (key == std::string::npos) return out;
        std::size_t i = key + 10;
        while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == ':')) ++i;
        if (i >= out.size() || out[i] != '"') {
            from = i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        out.replace(i + 1, std::min(end, out.size()) - (i + 1), "***");
        from = i + 5;
    }
}

}  // namespace qvhub::relay
