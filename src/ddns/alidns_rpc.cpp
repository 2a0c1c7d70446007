#include "ddns/alidns_rpc.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json_read.h"
#include "platform/random.h"
#include "core/json_text.h"

namespace qvhub::ddns {
namespace {

constexpr std::string_view kApiVersion = "2015-01-09";
constexpr std::string_view kRegion = "cn-hangzhou";
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr int kPageSize = 500;   // the largest page the API gives
constexpr int kMaxPages = 200;   // a bound on a reply that never ends

std::string Canonical(QueryParams params) {
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += PercentEncode(name) + "=" + PercentEncode(value);
    }
    return out;
}

std::string Nonce() {
    const auto h = platform::RandomHex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

std::string JsonText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string StringToSign(QueryParams params) {
    return "GET&%2F&" + PercentEncode(Canonical(std::move(params)));
}

std::string SignedQuery(QueryParams params, std::string_view keySecret) {
    const auto signature =
        core::Base64Encode(core::HmacSha1(std::string(keySecret) + "&", StringToSign(params)));
    params.emplace_back("Signature", signature);
    return Canonical(std::move(params));
}

QueryParams CommonParams(std::string_view action, std::string_view keyId,
                         platform::Clock::WallTime now, std::string_view nonce) {
    // UTC, whatever the machine's zone.
    const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
    return {
        {"AccessKeyId", std::string(keyId)},
        {"Action", std::string(action)},
        {"Format", "JSON"},
        {"RegionId", std::string(kRegion)},
        {"SignatureMethod", "HMAC-SHA1"},
        {"SignatureNonce", std::string(nonce)},
        {"SignatureVersion", "1.0"},
        {"Timestamp", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc)},
        {"Version", std::string(kApiVersion)},
    };
}

std::string AliErrorCode(const Error& error) {
    const std::string_view text = error.message;
    if (!text.starts_with("SDK.ServerError\n")) return {};
    constexpr std::string_view kKey = "\nErrorCode: ";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) return {};
    const auto start = at + kKey.size();
    return std::string(text.substr(start, text.find('\n', start) - start));
}

AliDnsClient::AliDnsClient(core::HttpClient& http, platform::Clock& clock, std::string endpoint,
                           std::string keyId, std::string keySecret)
    : http_(http),
      clock_(clock),
      endpoint_(std::move(endpoint)),
      keyId_(std::move(keyId)),
      keySecret_(std::move(keySecret)) {
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

Result<std::string> AliDnsClient::Call(std::string_view action, QueryParams fields) {
    auto params = CommonParams(action, keyId_, clock_.Now(), Nonce());
    params.insert(params.end(), fields.begin(), fields.end());
    core::HttpRequest r;
    r.url = endpoint_ + "/?" + SignedQuery(std::move(params), keySecret_);
    r.timeout = kCallTimeout;
    r.maxBody = std::size_t(16) << 20;
    core::HttpResponse partial;
    auto reply = http_.Do(r, &partial);
    // The signed query stays out of the text: it goes to logs and answers.
    if (!reply) return Fail("{} {}: {}", action, endpoint_, partial.error);
    if (reply->status / 100 == 2) return std::move(reply->body);

    // The API's error body: {"RequestId", "HostId", "Code", "Message", "Recommend"}.
    const auto j = core::ParseJson(reply->body);
    const bool object = j.is_object();
    std::string headers;
    for (const auto& [name, value] : reply->headers)
        headers += fmt::format("{}{}: {}", headers.empty() ? "" : ", ", name, value);
    auto code = object ? JsonText(j, "Code") : std::string();
    if (code.empty()) code = fmt::format("HTTP{}", reply->status);
    auto text = fmt::format(
        "SDK.ServerError\nErrorCode: {}\nRecommend: {}\nRequestId: {}\nMessage: {}\n"
        "RespHeaders: map[{}]",
        code, object ? JsonText(j, "Recommend") : "", object ? JsonText(j, "RequestId") : "",
        object ? JsonText(j, "Message") : reply->body.substr(0, 512), headers);
    if (const auto* detail = object ? core::JsonFind(j, "AccessDeniedDetail") : nullptr)
        text += "\nAccessDeniedDetail: " +
                detail->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Fail(std::move(text));
}

Result<std::vector<AliRecord>> AliDnsClient::DescribeDomainRecords(std::string_view domain) {
    std::vector<AliRecord> records;
    for (int page = 1; page <= kMaxPages; ++page) {
        auto body = Call("DescribeDomainRecords", {{"DomainName", std::string(domain)},
                                                   {"PageNumber", std::to_string(page)},
                                                   {"PageSize", std::to_string(kPageSize)}});
        if (!body) return std::unexpected(body.error());
        const auto j = core::ParseJson(*body);
        if (!j.is_object()) return Fail("DescribeDomainRecords: reply is not JSON");
        const auto total = core::JsonGetOr<std::int64_t>(j, "TotalCount", 0);
        if (!total) return Fail("DescribeDomainRecords: {}", total.error());
        std::size_t got = 0;
        if (const auto* list = core::JsonObjectAt(j, "DomainRecords")) {
            if (const auto* rs = core::JsonArrayAt(*list, "Record")) {
                for (const auto& r : *rs) {
                    if (!r.is_object()) continue;
                    records.push_back({JsonText(r, "RR"), JsonText(r, "Type"),
                                       JsonText(r, "Value"), JsonText(r, "RecordId"),
                                       JsonText(r, "Status")});
                    ++got;
                }
            }
        }
        if (got == 0 || static_cast<std::int64_t>(records.size()) >= *total) return records;
    }
    return records;
}

Status AliDnsClient::AddDomainRecord(std::string_view domain, std::string_view rr,
                                     std::string_view type, std::string_view value) {
    auto r = Call("AddDomainRecord", {{"DomainName", std::string(domain)},
                                      {"RR", std::string(rr)},
                                      {"Type", std::string(type)},
                                      {"Value", std::string(value)}});
    if (!r) return std::unexpected(r.error());
    return {};
}

Status AliDnsClient::UpdateDomainRecord(std::string_view recordId, std::string_view rr,
                                        std::string_view type, std::string_view value) {
    auto r = Call("UpdateDomainRecord", {{"RecordId", std::string(recordId)},
                                         {"RR", std::string(rr)},
                                         {"Type", std::string(type)},
                                         {"Value", std::string(value)}});
    if (!r) return std::unexpected(r.error());
    return {};
}

Status AliDnsClient::DeleteSubDomainRecords(std::string_view domain, std::string_view rr,
                                            std::string_view type) {
    auto r = Call("DeleteSubDomainRecords", {{"DomainName", std::string(domain)},
                                             {"RR", std::string(rr)},
                                             {"Type", std::string(type)}});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace qvhub::ddns
