#pragma once

// Our client of the AliDNS RPC API: signature version 1 (HMAC-SHA1 over the sorted,
// percent-encoded query, keyed with the secret and "&"), API version 2015-01-09, region
// "cn-hangzhou", JSON replies. Signing is kept apart from the I/O.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace qvhub::ddns {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// RFC 3986: everything but A-Z a-z 0-9 - _ . ~ as %XX (upper case).
std::string PercentEncode(std::string_view text);

// "GET&%2F&" + the percent-encoded canonical query (parameters sorted by name).
std::string StringToSign(QueryParams params);

// The query with "Signature" added, every name and value percent-encoded.
std::string SignedQuery(QueryParams params, std::string_view keySecret);

// The parameters every call carries, for one call at `now` with a fresh nonce.
QueryParams CommonParams(std::string_view action, std::string_view keyId,
                         platform::Clock::WallTime now, std::string_view nonce);

struct AliRecord {
    std::string RR;
    std::string Type;
    std::string Value;
    std::string RecordId;
    std::string Status;
};

// The AliDNS error code inside a client error ("" for a transport failure).
std::string AliErrorCode(const Error& error);

class AliDnsClient {
  public:
    // endpoint: the API's base address with scheme ("aliDns" endpoint).
    AliDnsClient(core::HttpClient& http, platform::Clock& clock, std::string endpoint,
                 std::string keyId, std::string keySecret);

    // Every record of the domain, read page by page to the last.
    Result<std::vector<AliRecord>> DescribeDomainRecords(std::string_view domain);
    Status AddDomainRecord(std::string_view domain, std::string_view rr, std::string_view type,
                           std::string_view value);
    Status UpdateDomainRecord(std::string_view recordId, std::string_view rr,
                              std::string_view type, std::string_view value);
    Status DeleteSubDomainRecords(std::string_view domain, std::string_view rr,
                                  std::string_view type);

  private:
    Result<std::string> Call(std::string_view action, QueryParams fields);

    core::HttpClient& http_;
    platform::Clock& clock_;
    std::string endpoint_;
    std::string keyId_;
    std::string keySecret_;
};

}  // namespace qvhub::ddns
