#include "core/normalise.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/ports.h"
#include "core/values.h"

namespace qvhub::core {
namespace {

std::atomic<int> p2pSlotCount{5};

std::shared_mutex mappingPortMutex;  // guards mappingPorts (table and cursor together)
MappingPorts mappingPorts;

std::mutex nologinDavPasswordMutex;  // guards nologinDavPassword
std::string nologinDavPassword;

// The last element of a "/"-separated path; "/" for the root, "." for an empty text.
std::string Base(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) return ".";
    if (path == "/") return "/";
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        out.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

void MarkPorts(std::bitset<65536>& table, const std::string& item) {
    auto valid = [](const std::string& t) -> std::int64_t {
        auto c = CheckPortInvaildString(t);
        return !c.failed && c.port >= 1 && c.port <= 65535 ? c.port : -1;
    };
    if (item.find('-') == std::string::npos) {
        if (auto p = valid(item); p > 0) table.set(static_cast<std::size_t>(p));
        return;
    }
    auto parts = Split(item, '-');
    if (parts.size() != 2) return;
    auto a = valid(parts[0]);
    auto b = valid(parts[1]);
    if (a < 0 || b < 0 || a > b) return;
    for (auto p = a; p <= b; ++p)
        table.set(static_cast<std::size_t>(p));
}

void NormaliseUsers(TotalAllData& s, SettingsDb* db, const NormaliseContext& cx, bool& superFound) {
    auto& users = s.UserInfo;
    for (std::size_t i = 0; i < users.size();) {
        UserInfo& u = users[i];
        u.FailedNum = 0;
        u.LockTime = 0;
        u.CntLoopFailed = 0;
        u.SyncFileToken = GetRandomString(16);
        if (u.Username == s.BasicData.Username) {
            u.IsSuperAdmin = true;
            u.IsAdmin = true;
            superFound = true;
        } else if (u.IsSuperAdmin) {
            // A stale super administrator: only one account may hold the role. Without a
            // database (the defaults' pass) the file is not touched.
            if (db) (void)db->DeleteDBByField<UserInfo>("Username", u.Username);
            users.erase(users.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (!u.LocalFileDir.empty()) {
            u.LocalDir = ConvertLegacyDirs(u.LocalFileDir, u.LocalFileReadOnly,
                                           u.LocalFileNoDeleteAtr, false, cx);
            u.LocalFilePath = u.LocalFileDir;
            u.LocalFileDir.clear();
        }
        if (!u.WebdavDir.empty()) {
            u.Webdav = ConvertLegacyDirs(u.WebdavDir, u.ReadOnly, u.WebdavNoDeleteAtr, true, cx);
            u.WebdavDir.clear();
        }
        ++i;
    }
}

}  // namespace

List<DirentPermisson> ConvertLegacyDirs(const std::string& text, bool readOnly, bool noDelete,
                                        bool withFileName, const NormaliseContext& cx) {
    auto size = [&](const std::string& dir) { return cx.dirSize ? cx.dirSize(dir) : ""; };
    List<DirentPermisson> out;
    if (text.find('|') == std::string::npos) {
        DirentPermisson d;
        d.Dir = text;
        d.Ssize = size(text);
        d.ReadOnly = readOnly;
        d.NoDelete = noDelete;
        if (withFileName) d.FileName = text == "/" ? "//" : "/" + Base(text);
        out.push_back(std::move(d));
        return out;
    }
    std::map<std::string, std::string> byKey;  // directory name -> first directory
    for (auto item : Split(text, '|')) {
        if (item.empty()) continue;
        if (item.size() == 1) item += ":";  // a drive letter
        if (!IsDir(item)) {
            std::printf("%s  not dir\n", item.c_str());
            continue;
        }
        std::string dir = item;
        while (!dir.empty() && dir.back() == '/')
            dir.pop_back();
        if (dir.empty()) dir = "/";  // the root itself
        std::string key = Base(dir);
        if (key == ".") key = dir.substr(0, 1);
        if (auto it = byKey.find(key); it != byKey.end()) {
            std::printf("%s  and  %s  have the same name\n", dir.c_str(), it->second.c_str());
            continue;
        }
        byKey.emplace(key, dir);
        DirentPermisson d;
        d.Dir = dir;
        d.Ssize = size(dir);
        d.ReadOnly = readOnly;
        d.NoDelete = noDelete;
        if (withFileName) d.FileName = dir.size() == 2 ? "/" + dir.substr(0, 1) : "/" + Base(dir);
        out.push_back(std::move(d));
    }
    std::fflush(stdout);
    return out;
}

Status InitLoadConfig(TotalAllData& s, SettingsDb* db, const NormaliseContext& cx) {
    auto& basic = s.BasicData;

    // 1. A single legacy HTTP WebDAV listener becomes the second listener.
    if (s.DavData.Protocol == "http") {
        const auto oldPort = s.DavData.Port;
        s.DavData.Port2 = oldPort;
        s.DavData.Flag2 = s.DavData.Flag;
        s.DavData.Protocol2 = "http";
        s.DavData.Port = oldPort == 8900 ? 8910 : 8900;
        s.DavData.Flag = true;
        s.DavData.Protocol = "https";
    }
    // 2-4. Web listeners: legacy HTTPS-only choice, at least one on, distinct ports.
    if (basic.WebProtocol == "https") {
        basic.WebProtocol = "http";
        basic.HttpsWebPort = basic.WebPort;
        basic.WebPort = 8866;
        basic.WebSwitch = false;
        basic.HttpsWebSwitch = true;
    }
    if (!basic.WebSwitch && !basic.HttpsWebSwitch) basic.WebSwitch = true;
    if (basic.HttpsWebPort == basic.WebPort) {
        basic.WebSwitch = true;
        basic.HttpsWebSwitch = false;
        basic.HttpsWebPort = 0;
    }
    // 5. P2P slot count.
    if (basic.MaxP2PClientNum < 1) basic.MaxP2PClientNum = 5;
    p2pSlotCount = basic.MaxP2PClientNum;
    if (s.P2PClient.size() > static_cast<std::size_t>(basic.MaxP2PClientNum))
        s.P2PClient.erase(s.P2PClient.begin() + basic.MaxP2PClientNum, s.P2PClient.end());

    // 6-7. Users, and the super administrator's account.
    bool superFound = false;
    NormaliseUsers(s, db, cx, superFound);
    if (!superFound) {
        UserInfo admin;
        admin.Username = basic.Username;
        admin.Password = cx.adminPasswordDigest;
        admin.SyncFileToken = GetRandomString(16);
        admin.IsSuperAdmin = true;
        admin.IsAdmin = true;
        admin.CreateTime = cx.nowUnix;
        s.UserInfo.push_back(std::move(admin));
        if (db) {
            if (auto r = db->AddDBByField(s.UserInfo.back(), "Username", basic.Username); !r) {
                qvlog::Error("AddDBByField {} error:{}\n", basic.Username, r.error());
                std::printf("Add super user %s error:%s", basic.Username.c_str(),
                            r.error().message.c_str());
                std::fflush(stdout);
                return r;
            }
        }
    }
    // 8-9. Log settings.
    if (s.LogData.Output.starts_with("log/")) s.LogData.Output.erase(0, 4);
    if (s.LogData.Day < 0) s.LogData.Day = 0;
    // 10. The data centre of older versions.
    if (!cx.formerDataServerAddr.empty() && basic.DCIpAddr == cx.formerDataServerAddr)
        basic.DCIpAddr = cx.dataServerAddr;
    // 11-12. Exactly p2pSlotCount slots named Name1, Name2, ...
    for (std::size_t k = 0; k < s.P2PClient.size(); ++k)
        s.P2PClient[k].Name = fmt::format("Name{}", k + 1);
    while (s.P2PClient.size() < static_cast<std::size_t>(p2pSlotCount.load())) {
        P2PClient c;
        c.Name = fmt::format("Name{}", s.P2PClient.size() + 1);
        c.ServerAddr = cx.p2pServerAddr;
        c.Token = GetRandomString(15);
        c.DefaultToken = c.Token;
        c.BrFlag = true;
        s.P2PClient.push_back(std::move(c));
    }
    // 13-15. Temporary storage and office defaults.
    if (basic.TmpStorage.empty()) {
        basic.TmpStorage = (cx.confDir.parent_path() / "tmpStorage").string();
        for (auto& c : basic.TmpStorage)
            if (c == '\\') c = '/';
    }
    if (basic.TmpStorageTime < 60) basic.TmpStorageTime = 60;
    if (basic.OfficeWrite.empty() && basic.OfficeRead.empty())
        basic.OfficeWrite = "doc,docx,ppt,pptx,xls,xlsx";
    // 16-17. Derived process-wide values.
    ParseMappingPort(s.ServerConfig.ValidPort);
    SetNextMappingPort(s.ServerConfig.FirstAutoPort);
    {
        std::lock_guard lock(nologinDavPasswordMutex);
        nologinDavPassword = GetRandomString(64);
    }
    // 18. The WebDAV module starts hidden, the file manager shown.
    if (!s.ModuleUnload.Webdav) {
        s.ModuleUnload.Webdav = true;
        s.ModuleUnload.LocalFile = false;
    }
    // 19-20. Local tunnel defaults.
    if (s.LocalTunnelServer.ListenPort == 0) {
        s.LocalTunnelServer.Index = 1;
        s.LocalTunnelServer.ListenPort = 9960;
        s.LocalTunnelServer.Switch = false;
    }
    if (s.LocalTunnelClient.OfficialPort == 0) {
        auto& c = s.LocalTunnelClient;
        c.Index = 1;
        c.Switch = true;
        c.Token = kDefaultTunnelToken;
        c.ControlToken = GetRandomString(20);
        c.OfficialAddr = cx.managementHost;
        c.OfficialPort = 9960;
    } else if (s.LocalTunnelClient.ControlToken.empty()) {
        // Settled here, before the client reads the record, so the handshake sends the
        // token that the configuration file keeps.
        s.LocalTunnelClient.ControlToken = GetRandomString(20);
    }
    // 21. The service log follows the settings.
    if (cx.applyLog) cx.applyLog(s.LogData);
    return {};
}

int P2PSlotCount() {
    return p2pSlotCount;
}

std::bitset<65536> ParsePortTable(std::string_view text) {
    std::bitset<65536> table;
    for (const auto& item : Split(text, ','))
        MarkPorts(table, item);
    return table;
}

void ParseMappingPort(std::string_view text) {
    auto table = ParsePortTable(text);
    std::unique_lock lock(mappingPortMutex);
    mappingPorts.allowed = table;
}

void SetNextMappingPort(std::int64_t port) {
    std::unique_lock lock(mappingPortMutex);
    mappingPorts.next = port;
}

MappingPorts GetMappingPorts() {
    std::shared_lock lock(mappingPortMutex);
    return mappingPorts;
}

void WithMappingPorts(const std::function<void(MappingPorts&)>& f) {
    std::unique_lock lock(mappingPortMutex);
    f(mappingPorts);
}

std::string NologinDavPassword() {
    std::lock_guard lock(nologinDavPasswordMutex);
    return nologinDavPassword;
}

}  // namespace qvhub::core
