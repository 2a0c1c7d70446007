#pragma once

// The Tencent Cloud DNSPod provider: our client of its API 3.0 (one POST per action,
// signed with TC3-HMAC-SHA256) and the provider that keeps the domains' records on the
// entries' values. Signing is kept apart from the I/O.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/settings_record.h"
#include "ddns/sending.h"
#include "platform/clock.h"

namespace qvhub::ddns {

struct Tc3Signed {
    std::string date;           // UTC, "2023-11-14"
    std::string signature;      // 64 hex digits
    std::string authorization;  // the "Authorization" header
};

// host: what "Host" carries (host, and ":port" when not the scheme's).
Tc3Signed Tc3Sign(std::string_view secretId, std::string_view secretKey, std::string_view host,
                  std::string_view action, std::string_view body, std::int64_t timestamp);

struct DnspodRecord {
    std::int64_t RecordId = 0;
    std::string Type;
    std::string Name;
    std::string Value;
    std::int64_t TTL = 0;
    std::string Status;
};

class DnspodClient {
  public:
    // endpoint: base address with scheme ("tencentCloudDns" endpoint).
    DnspodClient(core::HttpClient& http, platform::Clock& clock, std::string endpoint,
                 std::string secretId, std::string secretKey);

    // Every record of the domain, to the last page; a domain without records is empty.
    Result<std::vector<DnspodRecord>> List(std::string_view domain);
    Status Create(std::string_view domain, const DnspodRecord& r);
    Status Modify(std::string_view domain, std::int64_t id, const DnspodRecord& r);

  private:
    Result<std::string> Call(std::string_view action, const std::string& body);

    core::HttpClient& http_;
    platform::Clock& clock_;
    std::string endpoint_;
    std::string host_;
    std::string secretId_;
    std::string secretKey_;
};

OpAnswer ActivateDnspod(DnspodClient& client, const core::TencentcloudMap& entry);

struct DnspodTraits
    : SectionFields<core::TencentcloudDNS, core::TencentcloudMap, &core::DNSConfig::TencentcloudDNS,
                    &core::TencentcloudDNS::SecretId, &core::TencentcloudDNS::SecretKey,
                    &core::TencentcloudDNS::TencentcloudMap> {
    static constexpr std::string_view kIdField = "secretId";
    static constexpr std::string_view kSecretField = "secretKey";
    static constexpr bool kHasRR = true;
    static Entry FromForm(const core::ProviderMap& m) { return m; }
    static std::string Describe(const Entry& e) { return DescribeWithRR(e); }
};

class DnspodProvider final : public SendingProvider<DnspodTraits> {
  public:
    DnspodProvider(DdnsState& state, platform::Clock& clock);

  protected:
    OpAnswer Activate(const core::TencentcloudMap& entry, const std::string& secretId,
                      const std::string& secretKey) override;

  private:
    platform::Clock& clock_;
    core::HttpClient http_;
};

DnspodProvider& Dnspod();

}  // namespace qvhub::ddns
