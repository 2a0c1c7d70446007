#include "ddns/dnspod.h"

#include <fmt/chrono.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/service_config.h"
#include "core/json_text.h"

namespace qvhub::ddns {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kService = "dnspod";
constexpr std::string_view kVersion = "2021-03-23";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
constexpr std::string_view kLine = "默认";
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::int64_t kPageSize = 3000;  // the largest page the API gives
constexpr int kMaxPages = 1000;
constexpr std::string_view kNoRecords = "ResourceNotFound.NoDataOfRecord";

template <class J>
std::string Compact(const J& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "host[:port]" of a base address with scheme.
std::string HostOf(std::string_view endpoint) {
    auto at = endpoint.find("://");
    auto rest = at == std::string_view::npos ? endpoint : endpoint.substr(at + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

// The error object of a reply, if any: {Code, Message}. A code or message of another type
// is shown as its JSON text, so that the reply still counts as an error.
std::pair<std::string, std::string> ErrorOf(const nlohmann::json& j) {
    const auto* r = core::JsonObjectAt(j, "Response");
    const auto* e = r ? core::JsonObjectAt(*r, "Error") : nullptr;
    if (!e) return {};
    auto text = [&](std::string_view key) {
        const auto* v = core::JsonFind(*e, key);
        if (!v || v->is_null()) return std::string();
        return v->is_string() ? v->get<std::string>() : Compact(*v);
    };
    return {text("Code"), text("Message")};
}

}  // namespace

Tc3Signed Tc3Sign(std::string_view secretId, std::string_view secretKey, std::string_view host,
                  std::string_view action, std::string_view body, std::int64_t timestamp) {
    const auto date = fmt::format(
        "{:%Y-%m-%d}", fmt::gmtime(static_cast<std::time_t>(timestamp)));  // UTC date
    const auto headers =
        fmt::format("content-type:{}\nhost:{}\nx-tc-action:{}\n", kContentType, host, Lower(action));
    constexpr std::string_view signedHeaders = "content-type;host;x-tc-action";
    const auto canonical = fmt::format("POST\n/\n\n{}\n{}\n{}", headers, signedHeaders,
                                       core::Sha256Hex(body));
    const auto scope = fmt::format("{}/{}/tc3_request", date, kService);
    const auto toSign =
        fmt::format("TC3-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, core::Sha256Hex(canonical));
    auto key = core::HmacSha256("TC3" + std::string(secretKey), date);
    key = core::HmacSha256(key, kService);
    key = core::HmacSha256(key, "tc3_request");
    auto signature = core::HexEncode(core::HmacSha256(key, toSign));
    auto auth = fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                            secretId, scope, signedHeaders, signature);
    return {date, std::move(signature), std::move(auth)};
}

DnspodClient::DnspodClient(core::HttpClient& http, platform::Clock& clock, std::string endpoint,
                           std::string secretId, std::string secretKey)
    : http_(http),
      clock_(clock),
      endpoint_(std::move(endpoint)),
      secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)) {
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
    host_ = HostOf(endpoint_);
}

Result<std::string> DnspodClient::Call(std::string_view action, const std::string& body) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         clock_.Now().time_since_epoch())
                         .count();
    const auto s = Tc3Sign(secretId_, secretKey_, host_, action, body, now);
    core::HttpRequest r;
    r.method = "POST";
    r.url = endpoint_ + "/";
    r.body = body;
    r.headers = {{"Host", host_},
                 {"X-TC-Action", std::string(action)},
                 {"X-TC-Version", std::string(kVersion)},
                 {"X-TC-Timestamp", std::to_string(now)},
                 {"Content-Type", std::string(kContentType)},
                 {"Authorization", s.authorization}};
    r.timeout = kCallTimeout;
    r.maxBody = std::size_t(16) << 20;
    core::HttpResponse partial;
    auto reply = http_.Do(r, &partial);
    if (!reply) {
        auto text = partial.error.empty() ? reply.error().message : partial.error;
        core::qvlog::Error("httpClient.Do {}", text);
        return Fail("{}", text);
    }
    return std::move(reply->body);
}

Result<std::vector<DnspodRecord>> DnspodClient::List(std::string_view domain) {
    std::vector<DnspodRecord> out;
    for (int page = 0; page < kMaxPages; ++page) {
        OJson req;
        req["Domain"] = domain;
        req["Offset"] = page * kPageSize;
        req["Limit"] = kPageSize;
        auto body = Call("DescribeRecordList", Compact(req));
        if (!body) return std::unexpected(body.error());
        const auto j = core::ParseJson(*body);
        if (!j.is_object()) {
            core::qvlog::Error("Failed to unmarshal JSON response: {}, body:{}", "not an object",
                               *body);
            return Fail("Failed to unmarshal JSON response");
        }
        if (auto [code, message] = ErrorOf(j); !code.empty() || !message.empty()) {
            if (code == kNoRecords) return out;  // a domain without records
            return Fail("{}", message.empty() ? code : message);
        }
        // A reply without its "Response" object is unreadable, not an empty list.
        const auto* resp = core::JsonObjectAt(j, "Response");
        if (!resp) {
            core::qvlog::Error("Failed to unmarshal JSON response: {}, body:{}",
                               "no Response object", *body);
            return Fail("Failed to unmarshal JSON response");
        }
        std::int64_t total = 0;
        if (const auto* info = core::JsonObjectAt(*resp, "RecordCountInfo")) {
            auto t = core::JsonGetOr<std::int64_t>(*info, "TotalCount", 0);
            if (!t) {
                core::qvlog::Error("Failed to unmarshal JSON response: {}, body:{}",
                                   t.error().message, *body);
                return Fail("Failed to unmarshal JSON response");
            }
            total = *t;
        }
        std::size_t got = 0;
        if (const auto* list = core::JsonArrayAt(*resp, "RecordList")) {
            for (const auto& r : *list) {
                auto id = core::JsonGet<std::int64_t>(r, "RecordId");
                if (!id) continue;
                DnspodRecord rec;
                rec.RecordId = *id;
                auto text = [&](std::string_view k) {
                    return core::JsonGet<std::string>(r, k).value_or(std::string());
                };
                rec.Type = text("Type");
                rec.Name = text("Name");
                rec.Value = text("Value");
                rec.Status = text("Status");
                rec.TTL = core::JsonGet<std::int64_t>(r, "TTL").value_or(rec.TTL);
                out.push_back(std::move(rec));
                ++got;
            }
        }
        if (got == 0 || static_cast<std::int64_t>(out.size()) >= total) break;
    }
    return out;
}

namespace {
Status WriteReply(const Result<std::string>& body, std::string_view what) {
    if (!body) return std::unexpected(body.error());
    const auto j = core::ParseJson(*body);
    if (!j.is_object()) {
        core::qvlog::Error("Failed to unmarshal JSON response: {}, body:{}", "not an object", *body);
        return Fail("Failed to unmarshal JSON response");
    }
    if (auto [code, message] = ErrorOf(j); !message.empty()) {
        core::qvlog::Error("Failed to {} DNS record. {}", what, message);
        return Fail("{}", message);
    }
    core::qvlog::Info("DNS record {} successfully.", what);
    return {};
}
}  // namespace

Status DnspodClient::Create(std::string_view domain, const DnspodRecord& r) {
    OJson req;
    req["Domain"] = domain;
    req["RecordType"] = r.Type;
    req["RecordLine"] = kLine;
    req["Value"] = r.Value;
    req["SubDomain"] = r.Name;
    return WriteReply(Call("CreateRecord", Compact(req)), "created");
}

Status DnspodClient::Modify(std::string_view domain, std::int64_t id, const DnspodRecord& r) {
    OJson req;
    req["Domain"] = domain;
    req["RecordType"] = r.Type;
    req["RecordLine"] = kLine;
    req["Value"] = r.Value;
    req["RecordId"] = id;
    req["SubDomain"] = r.Name;
    return WriteReply(Call("ModifyRecord", Compact(req)), "updated");
}

OpAnswer ActivateDnspod(DnspodClient& client, const core::TencentcloudMap& entry) {
    DnspodRecord wanted;
    wanted.Type = entry.Type;
    wanted.Name = entry.RR;
    wanted.Value = entry.Value;
    // A list that cannot be read must not lead to a second record.
    auto records = client.List(entry.DomainName);
    if (!records) return {1, records.error().message};
    for (const auto& r : *records) {
        if (r.Type != wanted.Type || r.Name != wanted.Name) continue;
        if (r.Value == wanted.Value) {
            core::qvlog::Info("record same: {{{} {} {} {} {} {}}}", r.RecordId, r.Type, r.Name,
                              r.Value, r.TTL, r.Status);
            return {0, "更新成功"};
        }
        if (auto s = client.Modify(entry.DomainName, r.RecordId, wanted); !s)
            return {1, s.error().message};
        return {0, "更新成功"};
    }
    if (auto s = client.Create(entry.DomainName, wanted); !s) return {1, s.error().message};
    return {0, "创建成功"};
}

DnspodProvider::DnspodProvider(DdnsState& state, platform::Clock& clock)
    : SendingProvider(state, kTencentcloud, "init TencentcloudDNS"), clock_(clock) {}

OpAnswer DnspodProvider::Activate(const core::TencentcloudMap& entry, const std::string& secretId,
                                  const std::string& secretKey) {
    DnspodClient client(http_, clock_, core::GetServiceConfig()->Endpoint("tencentCloudDns"),
                        secretId, secretKey);
    return ActivateDnspod(client, entry);
}

DnspodProvider& Dnspod() {
    static DnspodProvider provider(State(), platform::SystemClock());
    return provider;
}

namespace {
const bool registered = [] {
    RegisterProvider(Dnspod());
    return true;
}();
}  // namespace

}  // namespace qvhub::ddns
