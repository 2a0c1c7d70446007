// Fuzz entry point: the replies of the five DNS providers, through the real clients and
// activations over a scripted HTTP client. The first byte picks the provider and which
// replies fail with status 400; the rest is the replies, separated by "\n#\n". No reply
// may end the process, and a list that could not be read never leads to a new record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "ddns/alidns_rpc.h"
#include "ddns/cloudflare.h"
#include "ddns/dnspod.h"
#include "ddns/nameyun.h"
#include "ddns/pubyun.h"
#include "platform/clock.h"
#include "scripted_http.h"

namespace {

// The one entry every provider is asked to set.
template <class Map>
Map Entry() {
    Map e;
    e.RR = "www";
    e.Type = "A";
    e.Value = "203.0.113.7";
    e.DomainName = "example.com";
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvhub;
    if (size == 0) return 0;
    const int provider = data[0] % 5;
    std::vector<fuzz::ScriptedReply> replies;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int i = 0; i < 16; ++i) {
        const auto sep = rest.find("\n#\n");
        replies.push_back({(data[0] >> (3 + i % 5)) & 1 ? 400 : 200,
                           std::string(rest.substr(0, sep))});
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 3);
    }
    const bool listFailed = replies.front().status != 200;
    fuzz::Script(replies);
    core::HttpClient http;
    platform::FakeClock clock;
    switch (provider) {
        case 0: {
            ddns::DnspodClient client(http, clock, "https://dnspod.test", "id", "key");
            const auto e = Entry<core::TencentcloudMap>();
            (void)ddns::ActivateDnspod(client, e);
            break;
        }
        case 1: {
            ddns::AliDnsClient client(http, clock, "https://alidns.test", "id", "secret");
            auto records = client.DescribeDomainRecords("example.com");
            if (records)
                for (const auto& r : *records) (void)ddns::AliErrorCode({r.RecordId});
            else
                (void)ddns::AliErrorCode(records.error());
            break;
        }
        case 2: {
            ddns::CloudflareClient client(http, "https://cloudflare.test", "token");
            const auto e = Entry<core::CloudflareMap>();
            const auto a = ddns::ActivateCloudflare(client, "zone", e);
            // A list reply other than 200 stops before any write.
            if (listFailed && (a.code == 0 || fuzz::RequestsSeen() != 1)) __builtin_trap();
            break;
        }
        case 3: {
            ddns::NameYunClient client(http, "https://nameyun.test", "user", "token");
            const auto e = Entry<core::NameYunMap>();
            (void)ddns::ActivateNameYun(client, e);
            break;
        }
        default:
            (void)ddns::PubyunUpdate(http, "https://pubyun.test", "user", "pass", "www.example.com",
                                     "203.0.113.7");
            (void)ddns::PubyunReply(replies.front().body);
            break;
    }
    return 0;
}
