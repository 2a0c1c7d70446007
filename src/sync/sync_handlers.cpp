// The sync page and its requests, the service's SyncService and its start step.

#include <cctype>
#include <charconv>

#include "core/log.h"
#include "core/service_config.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "sync/remotes.h"
#include "sync/sync_tasks.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"

namespace qvhub::sync {

namespace {

using web::Context;
using Json = nlohmann::ordered_json;

SyncEnvironment ServiceEnvironment() {
    SyncEnvironment env;
    env.clock = &platform::SystemClock();
    const auto fields = env.timings.Fields();
    for (const auto& skipped :
         core::ApplyTimingOverrides(*core::GetServiceConfig(), "syncTimings", fields))
        core::qvlog::Warning("conf/service.json {}", skipped);
    env.webdavClient = WebdavRemoteMaker();
    env.peerClient = PeerRemoteMaker();
    env.driveClient = DriveRemoteMaker(*env.clock, env.timings);
    env.saveSync = [](const core::SyncConfig& record) {
        return core::Settings().Transact([&](core::TotalAllData& live, core::SettingsDb& db) {
            auto& g = live.GSyncConfig;
            const auto before = g;
            g.Switch = record.Switch;
            g.SyncNode = record.SyncNode;
            auto s = db.UpdateDBByOne(g);
            if (!s) g = before;
            return s;
        });
    };
    env.saveWiFi = [](bool on) {
        return core::Settings().Update(&core::TotalAllData::BasicData,
                                       [&](core::BasicData& b) { b.WiFiFileSyncFlag = on; });
    };
    env.userLog = [](int level, const std::string& text) {
        core::userlog::SendUserLog(level, "fileSync", "{}", text);
    };
    return env;
}

void InitFileSync(std::stop_token) {
    const auto [stored, wifi] = core::Settings().Read([](const core::TotalAllData& live) {
        return std::pair{live.GSyncConfig, live.BasicData.WiFiFileSyncFlag};
    });
    FileSync().Init(stored, wifi);
}

const core::StartStepRegistrar kInitFileSync{"InitFileSync", &InitFileSync};

// Signed in as an administrator, else the sign-in page or the refusal is answered.
bool Admit(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::RenderLoginPage(c);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return false;
    }
    return true;
}

void Reply(Context& c, const Answer& a) {
    web::ReplyJson(c, a.code, a.message);
}

// The seven fields of an add or update; the refusal's text when the name or the scan time
// does not do.
struct TaskForm {
    std::string name, localPath, remoteAddr, remotePath, remoteUsername, remotePassword;
    std::int32_t scanTime = 0;
};

Result<TaskForm> ReadTaskForm(Context& c) {
    TaskForm f;
    f.name = c.PostForm("name");
    if (f.name.empty()) return Fail("name is null");
    f.localPath = c.PostForm("localPath");
    f.remoteAddr = c.PostForm("remoteAddr");
    while (f.remoteAddr.ends_with('/')) f.remoteAddr.pop_back();
    f.remotePath = c.PostForm("remotePath");
    f.remoteUsername = c.PostForm("remoteUsername");
    f.remotePassword = c.PostForm("remotePassword");
    const auto text = c.PostForm("scanTime");
    // An optional sign, then digits; what does not fit a number is no number either.
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    long long n = 0;
    const auto* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) ||
        ec != std::errc() || ptr != end)
        return Fail("scanTime({}) is error", text);
    if (negative) n = -n;
    if (n < 1 || n > 999999) return Fail("scanTime({}) is error(1-999999)", text);
    f.scanTime = static_cast<std::int32_t>(n);
    return f;
}

void AddFileSyncTask(Context& c) {
    if (!Admit(c)) return;
    auto f = ReadTaskForm(c);
    if (!f) return web::ReplyFail(c, f.error().message);
    Reply(c, FileSync().AddSingleFileSyncTask(f->name, f->localPath, f->remoteAddr,
                                               f->remotePath, f->remoteUsername,
                                               f->remotePassword, f->scanTime));
}

void UpdateFileSyncTask(Context& c) {
    if (!Admit(c)) return;
    auto f = ReadTaskForm(c);
    if (!f) return web::ReplyFail(c, f.error().message);
    Reply(c, FileSync().UpdateSingleFileSyncTask(f->name, f->localPath, f->remoteAddr,
                                                  f->remotePath, f->remoteUsername,
                                                  f->remotePassword, f->scanTime));
}

void StartFileSyncService(Context& c) {
    if (!Admit(c)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Reply(c, FileSync().StartSingleFileSyncService(name));
}

void StopFileSyncService(Context& c) {
    if (!Admit(c)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Reply(c, FileSync().StopSingleFileSyncService(name));
}

void DeleteFileSyncTask(Context& c) {
    if (!Admit(c)) return;
    const auto name = c.request.Query("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Reply(c, FileSync().DeleteSingleFileSyncTask(name));
}

void StartGlobalFileSync(Context& c) {
    if (Admit(c)) Reply(c, FileSync().StartGlobalFileSync());
}
void StopGlobalFileSync(Context& c) {
    if (Admit(c)) Reply(c, FileSync().StopGlobalFileSync());
}
void StartWiFiFileSync(Context& c) {
    if (Admit(c)) Reply(c, FileSync().StartWiFiFileSync());
}
void StopWiFiFileSync(Context& c) {
    if (Admit(c)) Reply(c, FileSync().StopWiFiFileSync());
}

// The task list without the password digest and the client handles.
Json TaskList() {
    Json data = Json::object();
    for (const auto& [name, n] : FileSync().List()) {
        data[name] = Json{{"Name", n.Name},
                          {"Channel", n.Channel},
                          {"LocalPath", n.LocalPath},
                          {"RemoteAddr", n.RemoteAddr},
                          {"RemotePath", n.RemotePath},
                          {"RemoteUsername", n.RemoteUsername},
                          {"Switch", n.Switch},
                          {"Status", n.Status},
                          {"Session", n.Session},
                          {"SucCount", n.SucCount},
                          {"ScanTime", n.ScanTime},
                          {"FirstScan", n.FirstScan}};
    }
    return data;
}

void FileSyncPage(Context& c) {
    const bool json = web::WantsJson(c);
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (json) return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
        return web::RenderLoginPage(c);
    }
    if (!web::IsAdministrator(s.username)) return web::ReplyNotAdmin(c);
    const bool isMobile = web::IsMobile(c.request.Header("User-Agent"));
    const bool wifi = onWiFiNetwork.load();
    auto& sync = FileSync();
    if (json) {
        Json j{{"globalSwitch", sync.GlobalSwitch()},
               {"data", TaskList()},
               {"isAdmin", true},
               {"isMobile", isMobile},
               {"isLogin", true},
               {"loginUsername", s.username},
               {"wifiFileSyncFlag", sync.WiFiFlag()},
               {"isMobileServer", web::IsMobile("PC")},
               {"currentNetwork", wifi ? "wifi" : "nowifi"},
               {"gDefaultLocalDir", "/"},
               {"errCode", web::kCodeSuccess},
               {"errMsg", web::kMsgSuccess}};
        return c.Json(200, j);
    }
    auto keys = web::CommonPageKeys(c, s);
    keys["globalSwitch"] = sync.GlobalSwitch();
    keys["data"] = TaskList();
    keys["autoRefresh"] = c.request.Query("refresh") == "on";
    keys["fileSyncFlag"] = true;
    keys["isAdmin"] = true;
    keys["isMobile"] = isMobile;
    keys["isLogin"] = true;
    keys["loginUsername"] = s.username;
    keys["wifiFileSyncFlag"] = sync.WiFiFlag();
    keys["isMobileServer"] = web::IsMobile("PC");
    keys["currentNetwork"] = wifi ? "wifi" : "nowifi";
    keys["gDefaultLocalDir"] = "/";
    keys["errCode"] = web::kCodeSuccess;
    keys["errMsg"] = web::kMsgSuccess;
    keys["pageData"] = web::PageDataIsland(Json{{"globalSwitch", keys["globalSwitch"]},
                                                {"wifiFileSyncFlag", keys["wifiFileSyncFlag"]},
                                                {"currentNetwork", keys["currentNetwork"]},
                                                {"autoRefresh", keys["autoRefresh"]},
                                                {"gDefaultLocalDir", "/"},
                                                {"data", keys["data"]}});
    c.Html(200, "fileSync.html", keys);
}

const web::HandlerRegistrar registrars[] = {
    {"FileSync", FileSyncPage},
    {"StartFileSyncService", StartFileSyncService},
    {"StopFileSyncService", StopFileSyncService},
    {"AddFileSyncTask", AddFileSyncTask},
    {"UpdateFileSyncTask", UpdateFileSyncTask},
    {"DeleteFileSyncTask", DeleteFileSyncTask},
    {"StartGlobalFileSync", StartGlobalFileSync},
    {"StopGlobalFileSync", StopGlobalFileSync},
    {"StartWiFiFileSync", StartWiFiFileSync},
    {"StopWiFiFileSync", StopWiFiFileSync},
};

}  // namespace

SyncService& FileSync() {
    // Never destroyed: its loops run until the process ends.
    static SyncService* service = new SyncService(ServiceEnvironment());
    return *service;
}

}  // namespace qvhub::sync
