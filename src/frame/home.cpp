// The home, about and error pages, the system and software information, the restart and
// the two page routes that have no template.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "core/values.h"
#include "core/version.h"
#include "frame/login.h"
#include "frame/system_figures.h"
#include "frame/upgrade_state.h"
#include "platform/clock.h"
#include "platform/host_info.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::frame {
namespace {

using web::Context;

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

bool Mobile(const Context& c) {
    return web::IsMobile(c.request.Header("User-Agent"));
}

void QVHomeGet(Context& c) {
    const bool json = c.request.Param("t") == "/api";
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (json)
            web::ReplyNoLogin(c);
        else
            LoginGet(c);
        return;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return;
    }
    const std::string upgradeMsg = UpgradeMessageForPage();
    const auto& os = HostOs();
    const std::string systemInfo =
        os ? fmt::format("{} {}({}/{})", os->platform, os->version, os->family,
                         platform::BuildArch())
           : fmt::format("linux/{}", platform::BuildArch());
    const SystemFigures f = SysGet();
    const std::string currentTime = core::GetBeijingTime();
    const std::string runningTime =
        core::FormatDuration(static_cast<int>(UnixNow() - core::StartupTimeUnix()));
    const std::string startupTime = core::GetStartValues().startupTimeText;

    if (json) {
        nlohmann::ordered_json j;
        j["isLogin"] = true;
        j["isAdmin"] = true;
        j["isMobile"] = Mobile(c);
        j["version"] = core::serviceVersion;
        j["hostInfo"] = ToJson(f.host);
        j["memInfo"] = ToJson(f.mem);
        j["diskInfo"] = ToJson(f.disks);
        j["pidInfo"] = ToJson(f.pid);
        j["systemInfo"] = systemInfo;
        j["currentTime"] = currentTime;
        j["runningTime"] = runningTime;
        j["startupTime"] = startupTime;
        c.Json(200, j);
        return;
    }
    const auto common = web::CommonPageKeys(c, s);
    nlohmann::ordered_json j;
    j["isLogin"] = true;
    j["isAdmin"] = true;
    j["isMobile"] = Mobile(c);
    j["loginUsername"] = s.username;
    j["version"] = core::serviceVersion;
    j["flagVersion"] = web::newVersionAvailable.load();
    j["newVersion"] = web::LatestVersion();
    j["upgradeMsg"] = upgradeMsg;
    j["flagDownload"] = upgradeMsg == kUpgradeIdle;
    j["hostInfo"] = ToJson(f.host);
    j["memInfo"] = ToJson(f.mem);
    j["diskInfo"] = ToJson(f.disks);
    j["pidInfo"] = ToJson(f.pid);
    j["systemInfo"] = systemInfo;
    j["currentTime"] = currentTime;
    j["runningTime"] = runningTime;
    j["startupTime"] = startupTime;
    for (const char* key : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
        j[key] = common[key];
    c.Html(200, "home.html", j);
}

void AboutGet(Context& c) {
    const auto s = web::GetSession(c);
    const std::string upgradeMsg = UpgradeMessageForPage();
    const auto& os = HostOs();
    const std::string arch = fmt::format("linux {}", platform::BuildArch());
    const std::string systemInfo =
        os ? fmt::format("{}({}/{})", arch, os->platform, os->version) : arch;
    const auto common = web::CommonPageKeys(c, s);
    nlohmann::ordered_json j;
    j["isLogin"] = s.signedIn;
    j["isAdmin"] = common["isAdmin"];
    j["isMobile"] = Mobile(c);
    j["loginUsername"] = s.username;
    j["version"] = core::serviceVersion;
    j["flagVersion"] = web::newVersionAvailable.load();
    j["newVersion"] = web::LatestVersion();
    j["upgradeMsg"] = upgradeMsg;
    j["flagDownload"] = upgradeMsg == kUpgradeIdle;
    j["systemInfo"] = systemInfo;
    j["startupTime"] = core::GetStartValues().startupTimeText;
    j["aboutFlag"] = true;
    for (const char* key : {"P2PClientCount", "P2PMappings", "moduleUnload", "background"})
        j[key] = common[key];
    c.Html(200, "about.html", j);
}

void GetSysInfo(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyNoLogin(c);
        return;
    }
    const auto& os = HostOs();
    std::string platformText(platform::BuildArch());
    if (os)
        platformText = fmt::format("{} {} {}", os->platform, os->version, platformText);
    else
        core::qvlog::Error("get host info error({})", os.error());
    web::ReplySuccess(c, {{"username", s.username},
                          {"rootDir", s.root},
                          {"osType", os ? os->family : std::string("linux")},
                          {"platform", platformText}});
}

void GetSoftwareInfo(Context& c) {
    web::ReplySuccess(c, {{"name", "qvhub-service"},
                          {"version", core::serviceVersion},
                          {"flagVersion", web::newVersionAvailable.load()},
                          {"newVersion", web::LatestVersion()},
                          {"useStaticFile", web::useStaticFile.load()}});
}

void RestartProcess(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyNoLogin(c);
        return;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return;
    }
    core::userlog::SendUserLog(2, s.username, "reboot application...");
    // No orderly stop: the entry just made must reach conf/userlog.data first.
    core::userlog::SaveUserLogBeforeExit(core::GetStartValues().confDir);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Neither page has a template: rendering fails and the recovery answers 500.
void CommonOperGet(Context& c) {
    c.Html(200, "commonOper.html", {{"isLogin", web::GetSession(c).signedIn}});
}

void ExampleGet(Context& c) {
    c.Html(200, "example.html", {{"isLogin", web::GetSession(c).signedIn}});
}

const web::HandlerRegistrar qvHomeGet("QVHomeGet", QVHomeGet);
const web::HandlerRegistrar aboutGet("AboutGet", AboutGet);
const web::HandlerRegistrar getSysInfo("GetSysInfo", GetSysInfo);
const web::HandlerRegistrar getSoftwareInfo("GetSoftwareInfo", GetSoftwareInfo);
const web::HandlerRegistrar restartProcess("RestartProcess", RestartProcess);
const web::HandlerRegistrar commonOperGet("CommonOperGet", CommonOperGet);
const web::HandlerRegistrar exampleGet("ExampleGet", ExampleGet);

}  // namespace
}  // namespace qvhub::frame
