// The version check and the two version routes.

#include "frame/version_check.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/address_lookup.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/public_address_cache.h"
#include "core/service_config.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/values.h"
#include "core/version.h"
#include "frame/upgrade_state.h"
#include "platform/clock.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "core/json_text.h"

namespace qvhub::frame {
namespace {

constexpr std::string_view kDefaultVersionPort = "9950";
constexpr std::string_view kDefaultVersionToken = "kqwmzrtpxy";
constexpr std::chrono::seconds kVersionTimeout{3};

std::mutex packageDigestsMutex;
PackageDigests packageDigests;  // guarded by packageDigestsMutex

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// A part that is no decimal number counts as 0.
std::int64_t Number(std::string_view s) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && ptr == s.data() + s.size() && !s.empty() ? v : 0;
}

bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A digest of the reply: absent is "", otherwise 64 hex digits.
bool DigestField(const nlohmann::json& reply, const char* key, std::string& out) {
    const auto* v = core::JsonFind(reply, key);
    if (!v) return true;
    auto text = core::JsonAs<std::string>(*v);
    if (!text || text->size() != 64) return false;
    std::string d = std::move(*text);
    for (char& ch : d) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    out = std::move(d);
    return true;
}

std::string VersionToken() {
    const auto& v = core::GetServiceConfig()->Extra("versionServiceToken");
    return v.is_string() ? v.get<std::string>() : std::string(kDefaultVersionToken);
}

}  // namespace

bool versionProcess(std::string_view running, std::string_view reported) {
    if (reported.empty() || reported.front() != 'v' || reported == running) return false;
    if (const auto beta = running.find("-beta"); beta != std::string_view::npos) {
        if (EqualFolded(reported, running.substr(0, beta))) return true;
        running = running.substr(0, beta);
    }
    if (running.empty()) return false;
    const auto r = Split(running.substr(1), '.');
    const auto v = Split(reported.substr(1), '.');
    if (r.size() != 3 || v.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        const auto a = Number(r[i]), b = Number(v[i]);
        if (b > a) return true;
        if (b < a) return false;
    }
    return false;
}

PackageDigests LatestPackageDigests() {
    std::lock_guard lock(packageDigestsMutex);
    return packageDigests;
}

Status GetQVHubVersion(std::string_view address, std::string_view port, std::string_view uid) {
    const auto start = core::GetStartValues();
    const std::string os = start.hostOSType.empty() ? "windows" : start.hostOSType;
    const std::string platformText = start.hostPlatform.empty() ? "386" : start.hostPlatform;
    const std::string kernelArch = start.hostKernelArch.empty() ? "null" : start.hostKernelArch;
    const std::string name =
        core::Settings().Read([](const core::TotalAllData& live) { return live.LocalServer.Name; });

    core::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://{}:{}/api/v1/get-version", address, port);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.timeout = kVersionTimeout;
    req.maxBody = 1 << 20;
    const std::pair<const char*, std::string> fields[] = {
        {"name", name},
        {"uid", std::string(uid)},
        {"os", os},
        {"platform", platformText},
        {"kernelArch", kernelArch},
        {"version", std::string(core::serviceVersion)},
        {"token", VersionToken()}};
    for (const auto& [key, value] : fields) {
        if (!req.body.empty()) req.body += '&';
        req.body += fmt::format("{}={}", key, web::QueryEscape(value));
    }
    core::qvlog::Debug("{}", req.url);

    core::HttpClient client;
    auto res = client.Do(req);
    if (!res) {
        core::qvlog::Error("{}", res.error());
        return std::unexpected(res.error());
    }
    if (res->bodyOverLimit) {
        core::qvlog::Error("version reply too long");
        return Fail("version reply too long");
    }
    const auto reply = core::ParseJson(res->body);
    if (reply.is_discarded() || !reply.is_object()) {
        core::qvlog::Error("parse version reply error({})", res->body.substr(0, 200));
        return Fail("parse version reply error");
    }
    const auto code = core::JsonGet<std::int64_t>(reply, "errCode");
    const auto msg = core::JsonGet<std::string>(reply, "errMsg");
    const auto version = core::JsonGet<std::string>(reply, "version");
    if (!code || !msg || !version) {
        core::qvlog::Error("parse version reply error({})", res->body.substr(0, 200));
        return Fail("parse version reply error");
    }
    if (*code != 0) {
        core::qvlog::Error("start {}", res->body.substr(0, 200));
        return Fail("{}", *msg);
    }
    PackageDigests digests;
    if (!DigestField(reply, "sha256", digests.windowsZip) ||
        !DigestField(reply, "linuxSha256", digests.linuxTarball)) {
        core::qvlog::Error("parse version reply error({})", res->body.substr(0, 200));
        return Fail("parse version reply error");
    }
    const std::string& latest = *version;
    {
        std::lock_guard lock(packageDigestsMutex);
        packageDigests = std::move(digests);
    }
    web::newVersionAvailable = versionProcess(core::serviceVersion, latest);
    web::SetLatestVersion(latest);
    return {};
}

Status RefreshVersion() {
    const auto config = core::GetServiceConfig();
    const std::string server = core::GetStartValues().versionServerAddr;
    auto ip = core::GetDnsIP(server);
    if (!ip) {
        core::qvlog::Error("GetDnsIP({}) error({})", server, ip.error());
        return std::unexpected(ip.error());
    }
    std::string port = config->Endpoint("versionPort");
    if (port.empty()) port = kDefaultVersionPort;
    if (auto s = GetQVHubVersion(*ip, port, core::MachineID()); !s) {
        core::qvlog::Error("GetQVHubVersion error({})", s.error());
        return s;
    }
    return {};
}

namespace {

using web::Context;

// The answer of the last version request: empty when it succeeded, else the error's
// text. Signed-in callers renew it, one request for all who ask at the same time.
core::PublicAddressCache& VersionAnswers() {
    static auto* cache = new core::PublicAddressCache(
        [] {
            auto s = RefreshVersion();
            if (s) return std::string();
            return s.error().message.empty() ? std::string("version check failed")
                                             : s.error().message;
        },
        platform::SystemClock());
    return *cache;
}

void CheckVersion(Context& c) {
    const auto s = web::GetSession(c);
    // Callers without a session get what signed-in callers fetched; they never make the
    // service ask the version server.
    const auto answer =
        s.signedIn ? std::optional<std::string>(VersionAnswers().Renew()) : VersionAnswers().Peek();
    if (!answer) {
        web::ReplyNoLogin(c);
        return;
    }
    if (!answer->empty()) {
        web::ReplyJson(c, web::kCodeFail, *answer);
        return;
    }
    if (s.signedIn) SetUpgradeMessage("");
    web::ReplySuccess(c);
}

void GetVersion(Context& c) {
    nlohmann::ordered_json j;
    j["currentVersion"] = core::serviceVersion;
    j["newVersion"] = web::LatestVersion();
    j["errCode"] = web::kCodeSuccess;
    j["errMsg"] = web::kMsgSuccess;
    c.Json(200, j);
}

const web::HandlerRegistrar checkVersion("CheckVersion", CheckVersion);
const web::HandlerRegistrar getVersion("GetVersion", GetVersion);

}  // namespace
}  // namespace qvhub::frame
