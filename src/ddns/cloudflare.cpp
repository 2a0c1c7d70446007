#include "ddns/cloudflare.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/log.h"
#include "core/service_config.h"
#include "ddns/alidns_rpc.h"
#include "core/json_text.h"

namespace qvhub::ddns {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr int kPerPage = 100;   // the largest page the API gives
constexpr int kMaxPages = 1000;  // a bound on a reply that never ends
constexpr std::int64_t kTtl = 300;

std::string ZonePath(std::string_view endpoint, std::string_view zone) {
    return std::string(endpoint) + "/client/v4/zones/" + PercentEncode(zone) + "/dns_records";
}

}  // namespace

std::string CloudflareBody(const CFDNSRecord& r) {
    nlohmann::ordered_json j;
    j["type"] = r.type;
    j["name"] = r.name;
    j["content"] = r.content;
    j["ttl"] = r.ttl;
    if (r.proxied) j["proxied"] = *r.proxied;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<CFDNSRecord>> DecodeCloudflareList(std::string_view body, int* totalPages) {
    const auto j = core::ParseJson(body);
    if (!j.is_object()) return Fail("解析JSON响应失败:not a JSON object");
    std::vector<CFDNSRecord> out;
    if (const auto* info = core::JsonObjectAt(j, "result_info"))
        if (auto t = core::JsonGet<std::int64_t>(*info, "total_pages"))
            *totalPages = static_cast<int>(std::clamp<std::int64_t>(*t, 0, kMaxPages));
    const auto* result = core::JsonArrayAt(j, "result");
    if (!result) return out;
    for (const auto& r : *result) {
        if (!r.is_object()) continue;
        CFDNSRecord rec;
        auto id = r.find("id");
        if (id != r.end() && id->is_number_integer()) {
            rec.id = id->dump();
        } else if (id != r.end() && id->is_number_float()) {
            rec.id = fmt::format("{:.0f}", id->get<double>());
        } else if (id != r.end() && id->is_string()) {
            rec.id = id->get<std::string>();
        } else {
            core::qvlog::Error("未知类型的 ID 字段:{}", id == r.end() ? "<nil>" : id->dump());
            continue;
        }
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = r.find(key);
            if (it == r.end()) return std::string();
            if (!it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto type = text("type"), name = text("name"), content = text("content");
        if (!type || !name || !content) continue;  // not a record we can compare
        rec.type = std::move(*type);
        rec.name = std::move(*name);
        rec.content = std::move(*content);
        // A TTL that does not fit 64 bits keeps the default.
        if (auto t = core::JsonGet<double>(r, "ttl"); t && std::abs(*t) < 0x1p63)
            rec.ttl = static_cast<std::int64_t>(*t);
        if (auto p = r.find("proxied"); p != r.end() && p->is_boolean()) rec.proxied = p->get<bool>();
        out.push_back(std::move(rec));
    }
    return out;
}

CloudflareClient::CloudflareClient(core::HttpClient& http, std::string endpoint, std::string token)
    : http_(http), endpoint_(std::move(endpoint)), token_(std::move(token)) {
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

Result<core::HttpResponse> CloudflareClient::Send(std::string method, std::string url,
                                                  std::string body) {
    core::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    r.timeout = kCallTimeout;
    r.maxBody = std::size_t(16) << 20;
    core::HttpResponse partial;
    auto reply = http_.Do(r, &partial);
    if (!reply) return Fail("{}", partial.error.empty() ? reply.error().message : partial.error);
    return reply;
}

Result<std::vector<CFDNSRecord>> CloudflareClient::List(std::string_view zone) {
    std::vector<CFDNSRecord> records;
    for (int page = 1; page <= kMaxPages; ++page) {
        auto reply = Send("GET", fmt::format("{}?page={}&per_page={}", ZonePath(endpoint_, zone),
                                             page, kPerPage),
                          {});
        if (!reply) {
            core::qvlog::Error("获取当前DNS记录失败:{}", reply.error());
            return std::unexpected(reply.error());
        }
        if (reply->status != 200) {
            core::qvlog::Error("获取DNS记录失败，状态码:{}", reply->status);
            return Fail("{}", core::ReasonPhrase(reply->status));
        }
        int totalPages = 0;
        auto got = DecodeCloudflareList(reply->body, &totalPages);
        if (!got) {
            core::qvlog::Error("{}", got.error());
            return std::unexpected(got.error());
        }
        const bool empty = got->empty();
        records.insert(records.end(), got->begin(), got->end());
        if (empty || page >= totalPages) break;
    }
    return records;
}

Status CloudflareClient::Create(std::string_view zone, const CFDNSRecord& r) {
    auto reply = Send("POST", ZonePath(endpoint_, zone), CloudflareBody(r));
    if (!reply) {
        core::qvlog::Error("创建DNS记录失败:{}", reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        core::qvlog::Error("创建DNS记录失败，状态码:{}", reply->status);
        return Fail("{}", core::ReasonPhrase(reply->status));
    }
    core::qvlog::Info("DNS记录创建成功.");
    return {};
}

Status CloudflareClient::Change(std::string_view zone, std::string_view id,
                                const CFDNSRecord& r) {
    auto reply =
        Send("PUT", ZonePath(endpoint_, zone) + "/" + PercentEncode(id), CloudflareBody(r));
    if (!reply) {
        core::qvlog::Error("更新DNS记录失败:{}", reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        core::qvlog::Error("更新DNS记录失败，状态码:{}", reply->status);
        return Fail("{}", core::ReasonPhrase(reply->status));
    }
    core::qvlog::Info("DNS记录更新成功.");
    return {};
}

OpAnswer ActivateCloudflare(CloudflareClient& client, std::string_view zone,
                            const core::CloudflareMap& entry) {
    CFDNSRecord wanted{{}, entry.Type, entry.RR + "." + entry.DomainName, entry.Value, kTtl, {}};
    // A list that cannot be read must not lead to a second record.
    auto records = client.List(zone);
    if (!records) return {1, records.error().message};
    for (const auto& r : *records) {
        if (r.type != wanted.type || r.name != wanted.name) continue;
        if (r.content == wanted.content) {
            core::qvlog::Info("DNS记录已经是最新的。");
            return {0, "更新成功"};
        }
        wanted.proxied = r.proxied;  // a change keeps the record's proxy setting
        if (auto s = client.Change(zone, r.id, wanted); !s) return {1, s.error().message};
        return {0, "更新成功"};
    }
    if (auto s = client.Create(zone, wanted); !s) return {1, s.error().message};
    return {0, "创建成功"};
}

CloudflareProvider::CloudflareProvider(DdnsState& state)
    : SendingProvider(state, kCloudflare, "init CloudflareDNS") {}

OpAnswer CloudflareProvider::Activate(const core::CloudflareMap& entry, const std::string& zone,
                                      const std::string& token) {
    CloudflareClient client(http_, core::GetServiceConfig()->Endpoint("cloudflare"), token);
    return ActivateCloudflare(client, zone, entry);
}

CloudflareProvider& Cloudflare() {
    static CloudflareProvider provider(State());
    return provider;
}

namespace {
const bool registered = [] {
    RegisterProvider(Cloudflare());
    return true;
}();
}  // namespace

}  // namespace qvhub::ddns
