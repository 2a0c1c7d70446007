#pragma once

// The tunnel client's texts for its page and the mapping form's checks, apart from
// requests and sockets.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tunnel/client_core.h"

namespace qvhub::tunnel {

// The listing's "clientTunnel": the policy and state as texts ("不限" for the limits at 0).
nlohmann::ordered_json ClientTunnelTexts(const std::string& token, const ClientView& view);

// The selected relay as "name(address:port)"; empty when none is selected. A name of 12
// bytes or more shows its first 11.
std::string SelectedRelayText(const RelayChoice& relay);

struct MappingForm {
    std::string name;
    std::string targetIp;
    std::uint16_t mappingPort = 0;
    std::uint16_t targetPort = 0;
    std::uint8_t protocol = 0;
};

struct MappingFormRefusal {
    std::string message;
    bool portError = false;  // a port text that failed its check: logged as an error too
};

// Reads the fields through `field` and checks them in the form's order.
std::expected<MappingForm, MappingFormRefusal> ParseMappingForm(
    const std::function<std::string(std::string_view)>& field);

}  // namespace qvhub::tunnel
