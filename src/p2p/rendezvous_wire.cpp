#include "p2p/rendezvous_wire.h"
#include "core/json_text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qvhub::p2p {

Result<TextObject> ParseTextObject(std::string_view text) {
    const auto j = core::ParseJson(text);
    if (j.is_discarded()) return Fail("invalid character in JSON text");
    if (!j.is_object()) return Fail("cannot unmarshal {} into a text object", j.type_name());
    TextObject out;
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) return Fail("cannot unmarshal {} into the text of {}", v.type_name(), k);
        out[k] = v.get<std::string>();
    }
    return out;
}

std::string MaskToken(std::string_view token) { return std::string(token.size(), '*'); }

std::string MaskedObject(const TextObject& o) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : o) {
        out += fmt::format("{}{}:{}", first ? "" : " ", k, k == "token" ? MaskToken(v) : v);
        first = false;
    }
    return out + "]";
}

namespace {
std::string ValueOf(const TextObject& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? std::string() : it->second;
}
}  // namespace

Registration RegistrationOf(const TextObject& o) {
    return {ValueOf(o, "token"), ValueOf(o, "ipv6"), ValueOf(o, "natType"), ValueOf(o, "brFlag")};
}

PairingAnswer AnswerOf(const TextObject& o) {
    return {ValueOf(o, "address"), ValueOf(o, "brFlag"), ValueOf(o, "brServer"),
            ValueOf(o, "natType")};
}

std::string EncodeAnswer(const PairingAnswer& a) {
    nlohmann::ordered_json j;
    j["address"] = a.address;
    j["brFlag"] = a.brFlag;
    j["brServer"] = a.brServer;
    j["natType"] = a.natType;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PairAddresses ChooseAddresses(std::string_view firstAddress, std::string_view firstIpv6,
                              std::string_view secondAddress, std::string_view secondIpv6) {
    if (!firstIpv6.empty() && !secondIpv6.empty())
        return {std::string(secondIpv6), "[" + std::string(firstIpv6), true};
    return {std::string(secondAddress), std::string(firstAddress), false};
}

std::string EncodeRegistration(std::string_view token, std::string_view ip, bool brFlag,
                               std::string_view ipv6) {
    nlohmann::json j;  // sorted keys
    j["token"] = token;
    j["ip"] = ip;
    j["brFlag"] = brFlag ? "on" : "off";
    j["natType"] = "";
    if (!ipv6.empty()) j["ipv6"] = ipv6;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<std::size_t>> FirstObjectEnd(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
    if (i == b.size()) return std::optional<std::size_t>{};
    if (b[i] != '{') return Fail("invalid character '{}' looking for beginning of value", b[i]);
    int depth = 0;
    bool inString = false, escaped = false;
    for (; i < b.size(); ++i) {
        const char ch = b[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"') {
            inString = true;
        } else if (ch == '{' || ch == '[') {
            ++depth;
        } else if (ch == '}' || ch == ']') {
            if (--depth == 0) return std::optional<std::size_t>(i + 1);
        }
    }
    return std::optional<std::size_t>{};
}

}  // namespace qvhub::p2p
