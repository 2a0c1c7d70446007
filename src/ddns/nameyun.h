#pragma once

// The NameYun provider: our client of the registrar's REST API v4 (Basic user:token) and
// the provider that keeps the domains' records on the entries' values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/settings_record.h"
#include "ddns/sending.h"

namespace qvhub::ddns {

struct NameYunRecord {
    std::int32_t id = 0;
    std::string type;
    std::string host;
    std::string answer;
    std::int32_t ttl = 300;
};

// The request body: "type", "host", "answer", "ttl"; never an id.
std::string NameYunBody(const NameYunRecord& r);
// The "records" of a list reply; an error when the reply does not decode.
Result<std::vector<NameYunRecord>> DecodeNameYunList(std::string_view body);

class NameYunClient {
  public:
    // endpoint: the API's base address with scheme ("nameYun" endpoint).
    NameYunClient(core::HttpClient& http, std::string endpoint, std::string user,
                  std::string token);

    Result<std::vector<NameYunRecord>> List(std::string_view domain);
    Status Create(std::string_view domain, const NameYunRecord& r);
    Status Change(std::string_view domain, std::int32_t id, const NameYunRecord& r);

  private:
    Result<core::HttpResponse> Send(std::string method, std::string url, std::string body);

    core::HttpClient& http_;
    std::string endpoint_;
    std::string user_;
    std::string token_;
};

OpAnswer ActivateNameYun(NameYunClient& client, const core::NameYunMap& entry);

struct NameYunTraits : SectionFields<core::NameYunDNS, core::NameYunMap,
                                     &core::DNSConfig::NameYunDNS, &core::NameYunDNS::KeyID,
                                     &core::NameYunDNS::KeySecret, &core::NameYunDNS::NameYunMap> {
    static constexpr std::string_view kIdField = "keyID";
    static constexpr std::string_view kSecretField = "keySecret";
    static constexpr bool kHasRR = true;
    static Entry FromForm(const core::ProviderMap& m) { return m; }
    static std::string Describe(const Entry& e) { return DescribeWithRR(e); }
};

class NameYunProvider final : public SendingProvider<NameYunTraits> {
  public:
    explicit NameYunProvider(DdnsState& state);

  protected:
    OpAnswer Activate(const core::NameYunMap& entry, const std::string& user,
                      const std::string& token) override;

  private:
    core::HttpClient http_;
};

NameYunProvider& NameYun();

}  // namespace qvhub::ddns
