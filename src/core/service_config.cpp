#include "core/service_config.h"

#include <sys/stat.h>

#include <mutex>

#include "core/settings_schema.h"
#include "core/values.h"
#include "platform/atomic_file.h"
#include "core/json_text.h"

namespace qvhub::core {
namespace {

using Json = nlohmann::ordered_json;

// Defaults of the outside services' addresses; modules that talk to one add its key.
Json EndpointDefaults() {
    Json j = Json::object();
    // Public echo services answering a GET with the caller's address as the bare body.
    // The IPv6 list: the IPv6 endpoints of the first two IPv4 services, one more, then
    // the five dual-stack services that end the IPv4 list.
    const Json shared = {"https://ifconfig.me/ip", "https://ipinfo.io/ip",
                         "https://ipecho.net/plain", "https://myip.dnsomatic.com",
                         "https://api.seeip.org"};
    Json v4 = {"https://api.ipify.org", "https://v4.ident.me"};
    Json v6 = {"https://api6.ipify.org", "https://v6.ident.me", "https://api64.ipify.org"};
    for (const auto& url : shared) {
        v4.push_back(url);
        v6.push_back(url);
    }
    j["echoIPv4"] = std::move(v4);
    j["echoIPv6"] = std::move(v6);
    j["dnsResolver"] = "8.8.8.8:53";  // a public recursive resolver, not the system's
    j["caFile"] = "";                 // extra CA certificates for the echo services
    // The product's own servers, looked up at every start; the fallbacks serve when the
    // look-up fails (the P2P fallback carries its port).
    j["dataServer"] = "data.qvhub.net";
    j["versionServer"] = "version.qvhub.net";
    j["p2pServer"] = "p2p.qvhub.net";
    j["dataServerFallback"] = "198.51.100.10";
    j["versionServerFallback"] = "198.51.100.11";
    j["p2pServerFallback"] = "198.51.100.12:6999";
    j["managementHost"] = "manage.qvhub.net";  // server of the local tunnel
    j["managementHostFallback"] = "198.51.100.14";  // its address when the name does not resolve
    j["versionPort"] = "9950";                 // of the version server
    // The online upgrade's package server (plain HTTP) and its address when the look-up
    // fails.
    j["downloadServer"] = "download.qvhub.net";
    j["downloadServerFallback"] = "198.51.100.13";
    j["downloadPort"] = "8080";
    j["aliDns"] = "https://alidns.aliyuncs.com";  // the DNS provider's RPC API
    j["cloudflare"] = "https://api.cloudflare.com";
    j["tencentCloudDns"] = "https://dnspod.tencentcloudapi.com";
    j["nameYun"] = "https://api.nameyun.com";
    j["pubyun"] = "http://members.3322.org";  // the dyndns update service
    j["cloudDriveApi"] = "https://pan.baidu.com";       // the cloud drive's open API
    j["cloudDriveUpload"] = "https://d.pcs.baidu.com";  // and its upload host
    // A data-server address of older installations that stored settings replace with the
    // one found at start; none so far.
    j["formerDataServer"] = "";
    return j;
}

bool ValidAdminPassword(const std::string& p) {
    if (p.size() != 10) return false;
    for (unsigned char c : p)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

Json ToJson(const ServiceConfig& c) {
    Json j = Json::object();
    j["sessionSecret"] = c.sessionSecret;
    j["corsOrigins"] = c.corsOrigins;
    j["defaultAdminPassword"] = c.defaultAdminPassword;
    j["endpoints"] = c.endpoints;
    for (const auto& [key, value] : c.extra.items()) j[key] = value;
    return j;
}

std::mutex serviceConfigMutex;
std::shared_ptr<const ServiceConfig> serviceConfig;  // guarded by serviceConfigMutex

}  // namespace

std::string ServiceConfig::Endpoint(std::string_view key) const {
    auto it = endpoints.find(key);
    return it != endpoints.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> ServiceConfig::EndpointList(std::string_view key) const {
    std::vector<std::string> out;
    auto it = endpoints.find(key);
    if (it == endpoints.end()) return out;
    if (it->is_string()) out.push_back(it->get<std::string>());
    if (it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

const Json& ServiceConfig::Extra(std::string_view key) const {
    static const Json null;
    auto it = extra.find(key);
    return it == extra.end() ? null : *it;
}

Result<ServiceConfig> LoadServiceConfig(const std::filesystem::path& file) {
    const auto name = file.string();
    Json in = Json::object();
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        auto text = platform::ReadFileLimited(file, 1 << 20);
        if (!text) return std::unexpected(text.error());
        in = ParseJson<Json>(*text);
        if (in.is_discarded() || !in.is_object()) return Fail("{}: not a JSON object", name);
    }

    ServiceConfig c;
    auto text = [&](const char* key, std::string& out) -> Status {
        auto it = in.find(key);
        if (it == in.end()) return {};
        if (!it->is_string()) return Fail("{}: \"{}\" must be a text", name, key);
        out = it->get<std::string>();
        return {};
    };
    c.sessionSecret = GetRandomString(64);
    c.defaultAdminPassword = std::string(kBuiltinAdminPassword);
    if (auto s = text("sessionSecret", c.sessionSecret); !s) return std::unexpected(s.error());
    if (c.sessionSecret.size() < 32)
        return Fail("{}: \"sessionSecret\" must have at least 32 characters", name);
    if (auto s = text("defaultAdminPassword", c.defaultAdminPassword); !s)
        return std::unexpected(s.error());
    if (!ValidAdminPassword(c.defaultAdminPassword))
        return Fail("{}: \"defaultAdminPassword\" must be 10 printable ASCII characters", name);
    if (auto it = in.find("corsOrigins"); it != in.end()) {
        if (!it->is_array()) return Fail("{}: \"corsOrigins\" must be a list of texts", name);
        for (const auto& v : *it) {
            if (!v.is_string()) return Fail("{}: \"corsOrigins\" must be a list of texts", name);
            c.corsOrigins.push_back(v.get<std::string>());
        }
    }
    c.endpoints = EndpointDefaults();
    if (auto it = in.find("endpoints"); it != in.end()) {
        if (!it->is_object()) return Fail("{}: \"endpoints\" must be an object", name);
        for (const auto& [key, value] : it->items())
            c.endpoints[key] = value;
    }

    for (const auto& [key, value] : in.items())
        if (key != "sessionSecret" && key != "corsOrigins" && key != "defaultAdminPassword" &&
            key != "endpoints")
            c.extra[key] = value;
    // The proxies' built-in password, for the settings record's first start.
    if (auto it = c.extra.find("defaultProxyPassword"); it == c.extra.end())
        c.extra["defaultProxyPassword"] = std::string(kDefaultProxyPassword);
    else if (!it->is_string())
        return Fail("{}: \"defaultProxyPassword\" must be a text", name);

    const Json out = ToJson(c);
    if (out != in) {
        if (file.has_parent_path()) {
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec) return Fail("create {}: {}", file.parent_path().string(), ec.message());
        }
        if (auto s = platform::WriteFileAtomic(file, out.dump(2) + "\n", 0600); !s)
            return std::unexpected(s.error());
    }
    return c;
}

void SetServiceConfig(ServiceConfig config) {
    auto next = std::make_shared<const ServiceConfig>(std::move(config));
    std::lock_guard lock(serviceConfigMutex);
    serviceConfig = std::move(next);
}

std::shared_ptr<const ServiceConfig> GetServiceConfig() {
    std::lock_guard lock(serviceConfigMutex);
    if (!serviceConfig) serviceConfig = std::make_shared<const ServiceConfig>();
    return serviceConfig;
}

}  // namespace qvhub::core
