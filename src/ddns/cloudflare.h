#pragma once

// The Cloudflare provider: our client of its REST API v4 (Bearer token) and the provider
// that keeps the zone's records on the entries' values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/settings_record.h"
#include "ddns/sending.h"

namespace qvhub::ddns {

struct CFDNSRecord {
    std::string id;
    std::string type;
    std::string name;
    std::string content;
    std::int64_t ttl = 300;
    std::optional<bool> proxied;  // as listed; a change sends it back unchanged
};

// The request body: "type", "name", "content", "ttl" and, when set, "proxied".
std::string CloudflareBody(const CFDNSRecord& r);
// The records of one list page's body; false when it is not a list reply.
Result<std::vector<CFDNSRecord>> DecodeCloudflareList(std::string_view body, int* totalPages);

class CloudflareClient {
  public:
    // endpoint: the API's base address with scheme ("cloudflare" endpoint).
    CloudflareClient(core::HttpClient& http, std::string endpoint, std::string token);

    // Every record of the zone, page by page to the last.
    Result<std::vector<CFDNSRecord>> List(std::string_view zone);
    Status Create(std::string_view zone, const CFDNSRecord& r);
    Status Change(std::string_view zone, std::string_view id, const CFDNSRecord& r);

  private:
    Result<core::HttpResponse> Send(std::string method, std::string url, std::string body);

    core::HttpClient& http_;
    std::string endpoint_;
    std::string token_;
};

// Makes the zone's record of the entry match it: "更新成功" or "创建成功".
OpAnswer ActivateCloudflare(CloudflareClient& client, std::string_view zone,
                            const core::CloudflareMap& entry);

struct CloudflareTraits
    : SectionFields<core::CloudflareDNS, core::CloudflareMap, &core::DNSConfig::CloudflareDNS,
                    &core::CloudflareDNS::KeyID, &core::CloudflareDNS::KeySecret,
                    &core::CloudflareDNS::CloudflareMap> {
    static constexpr std::string_view kIdField = "keyID";
    static constexpr std::string_view kSecretField = "keySecret";
    static constexpr bool kHasRR = true;
    static Entry FromForm(const core::ProviderMap& m) { return m; }
    static std::string Describe(const Entry& e) { return DescribeWithRR(e); }
};

class CloudflareProvider final : public SendingProvider<CloudflareTraits> {
  public:
    explicit CloudflareProvider(DdnsState& state);

  protected:
    OpAnswer Activate(const core::CloudflareMap& entry, const std::string& zone,
                      const std::string& token) override;

  private:
    core::HttpClient http_;  // the loop's connection
};

CloudflareProvider& Cloudflare();

}  // namespace qvhub::ddns
