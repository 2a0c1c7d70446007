#include "proxy/proxy_timings.h"

#include "core/log.h"

namespace qvhub::proxy {

std::vector<core::TimingField> ProxyTimings::Fields() {
    return {{"handshake", &handshake}, {"idle", &idle}, {"write", &write},
            {"udpExchange", &udpExchange}, {"httpDial", &httpDial}};
}

ProxyTimings LoadProxyTimings(const core::ServiceConfig& config) {
    ProxyTimings t;
    const auto fields = t.Fields();
    for (const auto& skipped : core::ApplyTimingOverrides(config, "proxyTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    return t;
}

}  // namespace qvhub::proxy
