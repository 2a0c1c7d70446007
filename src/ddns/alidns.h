#pragma once

// The AliDNS provider: its list and key operations, and the pass that compares every
// entry with the domain's records at AliDNS and adds or updates them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/settings_record.h"
#include "ddns/alidns_rpc.h"
#include "ddns/frame.h"
#include "ddns/state.h"
#include "platform/clock.h"

namespace qvhub::ddns {

inline constexpr std::string_view kAliStatusActive = "已激活";
inline constexpr std::string_view kAliStatusInactive = "未激活";
inline constexpr std::string_view kAliStatusUnmapped = "未映射";
inline constexpr std::string_view kAliStatusMany = "存在多条映射";
inline constexpr std::string_view kAliStatusLookupFailed = "获取DNS失败";
inline constexpr std::string_view kAliStatusAddFailed = "自动激活失败";
inline constexpr std::string_view kAliStatusUpdateFailed = "自动更新失败";

class AliDnsProvider final : public ProviderLoopTarget {
  public:
    // The clock stamps the API calls; the endpoint comes from "aliDns" at each call.
    AliDnsProvider(DdnsState& state, platform::Clock& clock);

    OpAnswer AddAliDns(core::DNSMapping entry);
    OpAnswer UpdateAliDns(core::DNSMapping entry);
    OpAnswer DeleteAliDns(std::string_view name);
    OpAnswer InactivateAliDns(std::string_view name);
    OpAnswer UpdateAliKey(std::string_view keyId, std::string_view keySecret,
                          std::int32_t refreshTime);

    // A copy of the section taken under the pass lock.
    core::AliyunDNS Section();

    Provider Id() const override { return kAliyun; }
    std::string_view StartText() const override { return "init alidns"; }
    std::int32_t RefreshTime() const override;
    void SetRefreshTime(std::int32_t seconds) override;
    void Pass() override;

  private:
    AliDnsClient Client(core::HttpClient& http, const core::AliyunDNS& section);
    // Saves DNSConfig after change(AliyunDNS&); puts the section back on failure.
    OpAnswer Save(const std::function<void(core::AliyunDNS&)>& change);

    DdnsState& state_;
    platform::Clock& clock_;
    core::HttpClient passHttp_;  // the loop's connection
    core::HttpClient opHttp_;    // inactivate's, outside the pass lock
};

// The service's provider, registered with the frame.
AliDnsProvider& AliDns();

}  // namespace qvhub::ddns
