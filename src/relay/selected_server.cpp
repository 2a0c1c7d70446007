#include "relay/selected_server.h"

#include "core/settings_store.h"

namespace qvhub::relay {

std::atomic<bool> serverSelected{false};

ServerTarget CurrentServer() {
    return core::Settings().Read([](const core::TotalAllData& s) {
        const auto& t = s.SelectServer;
        return ServerTarget{t.Name, t.IP, t.Port, t.Token};
    });
}

}  // namespace qvhub::relay
