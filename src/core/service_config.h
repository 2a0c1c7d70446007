#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

// The deployment settings in conf/service.json: what the settings record has no field
// for and an installation may change without a rebuild.
struct ServiceConfig {
    std::string sessionSecret;             // per installation, signs session cookies
    std::vector<std::string> corsOrigins;  // origins allowed to call the API
    std::string defaultAdminPassword;      // 10 ASCII characters
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();  // outside services
    // Every other top-level key, kept as it stands (a module's own object, such as a
    // timing table's overrides, is read by that module).
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    // An endpoint's text value, or "" when it is missing or not a text.
    std::string Endpoint(std::string_view key) const;
    // An endpoint's list of texts (a single text counts as a list of one).
    std::vector<std::string> EndpointList(std::string_view key) const;
    // A top-level key outside the four above, or null when it is missing.
    const nlohmann::ordered_json& Extra(std::string_view key) const;
};

inline constexpr std::string_view kServiceConfigFile = "conf/service.json";
inline constexpr std::string_view kBuiltinAdminPassword = "qvhub@8866";

// Reads the file, fills every missing key with its default and writes the file back
// (mode 0600) when anything was missing. A malformed file is refused and left as it is.
Result<ServiceConfig> LoadServiceConfig(const std::filesystem::path& file);

// The process-wide copy, set once at start; readers get a stable snapshot.
void SetServiceConfig(ServiceConfig config);
std::shared_ptr<const ServiceConfig> GetServiceConfig();

}  // namespace qvhub::core
