#pragma once

// The pubyun provider: the dyndns update request for each host name, and its reply words.

#include <map>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/settings_record.h"
#include "ddns/sending.h"

namespace qvhub::ddns {

// Form encoding of a query: letters, digits and "-_.~" stay, a blank is "+", the rest %XX.
std::string QueryEscape(std::string_view text);
// key=value pairs, escaped, joined by "&" (in key order).
std::string EncodeParams(const std::map<std::string, std::string>& params);
// The outcome of an update reply body: (0, "更新成功(...)") or (1, the word's message).
OpAnswer PubyunReply(std::string_view body);

// Sends one update of host to value; endpoint: base address with scheme ("pubyun").
OpAnswer PubyunUpdate(core::HttpClient& http, std::string_view endpoint, std::string_view user,
                      std::string_view password, std::string_view host, std::string_view value);

struct PubyunTraits : SectionFields<core::PubyunDNS, core::PubyunMap, &core::DNSConfig::PubyunDNS,
                                    &core::PubyunDNS::KeyID, &core::PubyunDNS::KeySecret,
                                    &core::PubyunDNS::PubyunMap> {
    static constexpr std::string_view kIdField = "keyID";
    static constexpr std::string_view kSecretField = "keySecret";
    static constexpr bool kHasRR = false;
    static Entry FromForm(const core::ProviderMap& m) {
        return {m.Name, m.Type, m.Value, m.DomainName, m.Flag, m.UpdateFlag, m.Switch, m.Status};
    }
    static std::string Describe(const Entry& e) { return e.DomainName + " " + e.Type; }
};

class PubyunProvider final : public SendingProvider<PubyunTraits> {
  public:
    explicit PubyunProvider(DdnsState& state);

  protected:
    OpAnswer Activate(const core::PubyunMap& entry, const std::string& user,
                      const std::string& password) override;

  private:
    core::HttpClient http_;
};

PubyunProvider& Pubyun();

}  // namespace qvhub::ddns
