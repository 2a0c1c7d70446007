#include "ddns/nameyun.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/service_config.h"
#include "ddns/alidns_rpc.h"
#include "core/json_text.h"

namespace qvhub::ddns {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::int32_t kTtl = 300;

}  // namespace

std::string NameYunBody(const NameYunRecord& r) {
    nlohmann::ordered_json j;
    j["type"] = r.type;
    j["host"] = r.host;
    j["answer"] = r.answer;
    j["ttl"] = r.ttl;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<NameYunRecord>> DecodeNameYunList(std::string_view body) {
    const auto j = core::ParseJson(body);
    if (!j.is_object()) return Fail("reply is not a JSON object");
    std::vector<NameYunRecord> out;
    auto list = j.find("records");
    if (list == j.end() || list->is_null()) return out;
    if (!list->is_array()) return Fail("records is not a list");
    for (const auto& r : *list) {
        if (!r.is_object()) return Fail("a record is not an object");
        NameYunRecord rec;
        for (auto [key, field] : {std::pair{"id", &rec.id}, std::pair{"ttl", &rec.ttl}}) {
            auto it = r.find(key);
            if (it == r.end()) {
                *field = 0;
                continue;
            }
            auto n = core::JsonAs<std::int32_t>(*it);
            if (!n) return Fail("{} is not a 32-bit whole number: {}", key, it->dump());
            *field = *n;
        }
        for (auto [key, field] : {std::pair{"type", &rec.type}, std::pair{"host", &rec.host},
                                  std::pair{"answer", &rec.answer}}) {
            auto it = r.find(key);
            if (it == r.end()) continue;
            auto text = core::JsonAs<std::string>(*it);
            if (!text) return Fail("{} is not a text: {}", key, it->dump());
            *field = std::move(*text);
        }
        out.push_back(std::move(rec));
    }
    return out;
}

NameYunClient::NameYunClient(core::HttpClient& http, std::string endpoint, std::string user,
                             std::string token)
    : http_(http), endpoint_(std::move(endpoint)), user_(std::move(user)), token_(std::move(token)) {
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

Result<core::HttpResponse> NameYunClient::Send(std::string method, std::string url,
                                               std::string body) {
    core::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", "Basic " + core::Base64Encode(user_ + ":" + token_)}};
    if (r.method != "GET") r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    r.timeout = kCallTimeout;
    r.maxBody = std::size_t(16) << 20;
    core::HttpResponse partial;
    auto reply = http_.Do(r, &partial);
    if (!reply) return Fail("{}", partial.error.empty() ? reply.error().message : partial.error);
    return reply;
}

Result<std::vector<NameYunRecord>> NameYunClient::List(std::string_view domain) {
    auto reply = Send("GET", endpoint_ + "/v4/domains/" + PercentEncode(domain) + "/records", {});
    if (!reply) {
        core::qvlog::Error("Failed to retrieve current DNS records:{}", reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        core::qvlog::Error("Failed to get DNS record. Status code: {} {}", reply->status,
                           core::ReasonPhrase(reply->status));
        return Fail("{}", core::ReasonPhrase(reply->status));
    }
    auto records = DecodeNameYunList(reply->body);
    if (!records)
        core::qvlog::Error("Failed to unmarshal JSON response: {}, body:{}", records.error(),
                           reply->body);
    return records;
}

Status NameYunClient::Create(std::string_view domain, const NameYunRecord& r) {
    auto reply = Send("POST", endpoint_ + "/v4/domains/" + PercentEncode(domain) + "/records",
                      NameYunBody(r));
    if (!reply) {
        core::qvlog::Error("Failed to create DNS record: {}", reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        core::qvlog::Error("Failed to created DNS record. Status code: {} {}", reply->status,
                           core::ReasonPhrase(reply->status));
        return Fail("{}", core::ReasonPhrase(reply->status));
    }
    core::qvlog::Info("DNS record created successfully.");
    return {};
}

Status NameYunClient::Change(std::string_view domain, std::int32_t id, const NameYunRecord& r) {
    auto reply = Send("PUT",
                      fmt::format("{}/v4/domains/{}/records/{}", endpoint_, PercentEncode(domain), id),
                      NameYunBody(r));
    if (!reply) {
        core::qvlog::Error("Failed to update DNS record: {}", reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) {
        core::qvlog::Error("Failed to update DNS record. Status code: {} {}", reply->status,
                           core::ReasonPhrase(reply->status));
        return Fail("{}", core::ReasonPhrase(reply->status));
    }
    core::qvlog::Info("DNS record updated successfully.");
    return {};
}

OpAnswer ActivateNameYun(NameYunClient& client, const core::NameYunMap& entry) {
    const NameYunRecord wanted{0, entry.Type, entry.RR, entry.Value, kTtl};
    // A list that cannot be read must not lead to a second record.
    auto records = client.List(entry.DomainName);
    if (!records) return {1, records.error().message};
    for (const auto& r : *records) {
        if (r.type != wanted.type || r.host != wanted.host) continue;
        if (r.answer == wanted.answer) {
            core::qvlog::Info("record same: {{{} {} {} {} {}}}", r.id, r.type, r.host, r.answer,
                              r.ttl);
            return {0, "更新成功"};
        }
        if (auto s = client.Change(entry.DomainName, r.id, wanted); !s)
            return {1, s.error().message};
        return {0, "更新成功"};
    }
    if (auto s = client.Create(entry.DomainName, wanted); !s) return {1, s.error().message};
    return {0, "创建成功"};
}

NameYunProvider::NameYunProvider(DdnsState& state)
    : SendingProvider(state, kNameYun, "init NameYunDNS") {}

OpAnswer NameYunProvider::Activate(const core::NameYunMap& entry, const std::string& user,
                                   const std::string& token) {
    NameYunClient client(http_, core::GetServiceConfig()->Endpoint("nameYun"), user, token);
    return ActivateNameYun(client, entry);
}

NameYunProvider& NameYun() {
    static NameYunProvider provider(State());
    return provider;
}

namespace {
const bool registered = [] {
    RegisterProvider(NameYun());
    return true;
}();
}  // namespace

}  // namespace qvhub::ddns
