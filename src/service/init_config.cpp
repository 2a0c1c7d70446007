#include "service/init_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/address_lookup.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/service_config.h"
#include "core/settings_defaults.h"
#include "core/settings_load.h"
#include "core/start_values.h"
#include "core/values.h"
#include "core/version.h"
#include "platform/host_info.h"
#include "sync/mount_ini.h"

namespace qvhub::service {
namespace {

namespace fs = std::filesystem;

void GetSystemInfo(core::StartValues& v) {
    if (auto os = platform::GetOsInfo()) {
        v.hostOSType = os->family;
        v.hostPlatform = fmt::format("{}|{}|{}", os->platform, os->version, platform::BuildArch());
        v.hostKernelArch = os->arch;
    } else {
        v.hostOSType = "linux";
        v.hostPlatform = std::string(platform::BuildArch());
        v.hostKernelArch = "null";
    }
    core::qvlog::Info("osType={}, platform={}, kernelArch={}", v.hostOSType, v.hostPlatform,
                      v.hostKernelArch);
}

std::string Slashes(std::string s) {
    for (auto& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A folder with its missing parents, the last one with mode (less the umask); an existing
// folder is left as it is. Failures show up in the file operations later.
void MakeDir(const fs::path& dir, ::mode_t mode) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), mode);
}

struct FoundServers {
    std::string dataServer, versionServer, p2pServer, externalIP;
};

// The product's three servers and the public address, asked side by side; a failed
// look-up falls back to the deployment's address with a line on standard output.
FoundServers LookUpServers() {
    const auto config = core::GetServiceConfig();
    const std::vector<std::string> hosts = {config->Endpoint("dataServer"),
                                            config->Endpoint("versionServer"),
                                            config->Endpoint("p2pServer")};
    auto found = core::LookUpStartAddresses(hosts);
    FoundServers out;
    out.externalIP = std::move(found.externalIP);
    auto pick = [&](std::size_t i, std::string_view fallbackKey, std::string_view line,
                    std::string suffix) {
        if (found.hosts[i]) return *found.hosts[i] + suffix;
        const std::string fallback = config->Endpoint(fallbackKey);
        std::fputs(
            fmt::format(fmt::runtime(line), hosts[i], found.hosts[i].error().message, fallback)
                .c_str(),
            stdout);
        std::fflush(stdout);
        return fallback;
    };
    out.dataServer = pick(0, "dataServerFallback",
                          "parse dataServerUrl dns {} error({}), use default ip {}\n", "");
    out.versionServer = pick(1, "versionServerFallback",
                             "parse versionUrl dns {} error({}), use default ip {}\n", "");
    out.p2pServer = pick(2, "p2pServerFallback",
                         "parse p2pUrl dns {} error({}), use default addr {}\n", ":6999");
    return out;
}

}  // namespace

void LoadMountConfig(core::SettingsStore& store) {
    sync::InitIniLoad();
    const auto drives = store.Mutate([](core::TotalAllData& live) {
        std::vector<sync::NetworkDrive> out;
        for (auto& d : live.WCConfig) {
            if (d.RefreshTime.empty()) d.RefreshTime = "10";
            if (d.MountVender.empty()) d.MountVender = "rclone";
            if (d.CacheMode.empty()) d.CacheMode = "full";
            if (d.MountType.empty()) d.MountType = "webdav";
            out.push_back({d.Name, d.MountType, d.RemoteAddr, d.MountVender, d.RemoteUsername,
                           d.RemotePassword});
        }
        return out;
    });
    for (const auto& d : drives)
        sync::UpdateIniSection(d.Name, d.MountType, d.RemoteAddr, d.MountVender, d.RemoteUsername,
                               d.RemotePassword);
}

void LoadMountConfig() {
    LoadMountConfig(core::Settings());
}

Status InitConfig(const fs::path& programDir) {
    core::StartValues v;
    GetSystemInfo(v);

    if (!programDir.empty()) {
        v.confDir = Slashes((programDir / "conf").string());
        v.logDir = Slashes((programDir / "log").string());
        MakeDir(v.confDir, 0700);  // secrets live here
        MakeDir(v.logDir, 0755);
        v.configFilePath = v.confDir / "qvhub.cfg";
        v.configDBPath = v.confDir / "qvhub-config.db";
    }

    const FoundServers servers = LookUpServers();
    v.defaultDataServerAddr = servers.dataServer;
    v.versionServerAddr = servers.versionServer;
    v.defaultP2PServerAddr = servers.p2pServer;

    core::Settings().Mutate([](core::TotalAllData& live) {
        live.BasicData.Background = core::BackgroundPresets().front();
    });
    v.startupTimeText = core::GetBeijingTime();

    const fs::path base = programDir.empty() ? fs::path(".") : programDir;
    const std::string tmpStorage = Slashes((base / "tmpStorage").string());
    MakeDir(tmpStorage, 0777);
    MakeDir(base / "log", 0777);

    const std::int64_t now = core::StartupTimeUnix();
    core::TotalAllData defaults = core::MakeBuiltinDefaults(
        core::FreshDefaultInputs(now, servers.externalIP, servers.dataServer, tmpStorage));
    defaults.BasicData.TmpStorageTime = 43200;
    core::SetStartValues(v);

    const auto config = core::GetServiceConfig();
    core::NormaliseContext cx;
    cx.confDir = v.confDir.empty() ? fs::path("conf") : v.confDir;
    cx.adminPasswordDigest = core::DefaultAdminPasswordDigest();
    cx.dataServerAddr = servers.dataServer;
    cx.formerDataServerAddr = config->Endpoint("formerDataServer");
    cx.p2pServerAddr = servers.p2pServer;
    cx.managementHost = config->Endpoint("managementHost");
    cx.nowUnix = now;
    cx.dirSize = [](const std::string& dir) { return core::GetDirSize(dir); };
    cx.applyLog = [logDir = v.logDir.string()](const core::LogData& l) {
        core::qvlog::ApplyLogSettings(l.Output, l.Level, l.Day, logDir);
    };
    auto s = core::LoadSettings(core::Settings(), cx.confDir, std::move(defaults), cx,
                                [](core::SettingsStore& store) { LoadMountConfig(store); });
    if (!s) return s;
    // Here, before the web server and the start steps run threads that may read the
    // environment; later changes of the folder reach the service through its setting.
    const auto tmp = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.TmpStorage; });
    ::setenv("TMPDIR", tmp.c_str(), 1);
    core::qvlog::Info("main begin, version={}", core::serviceVersion);
    return {};
}

}  // namespace qvhub::service
