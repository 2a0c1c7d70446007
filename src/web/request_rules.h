#pragma once

// The conventions every handler follows: who is signed in, the administrator test, the
// JSON reply and its codes, the keys every page gets, and the tables shared by requests.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "platform/own_connections.h"
#include "web/context.h"

namespace qvhub::web {

// Reply codes of the API.
inline constexpr int kCodeSuccess = 0;
inline constexpr int kCodeFail = 1;
inline constexpr int kCodeNoLogin = 1000;
inline constexpr int kCodeRefused = 1001;
inline constexpr int kCodeNoPathRight = 1002;
inline constexpr int kCodeListFailed = 1003;
inline constexpr int kCodeExists = 1004;
inline constexpr int kCodeReadOnly = 1005;
inline constexpr int kCodeNotOwner = 1007;
inline constexpr int kCodeNoDeleteRight = 1009;
inline constexpr int kCodeNotAdmin = 1010;

inline constexpr std::string_view kMsgSuccess = "success";
inline constexpr std::string_view kMsgNoLogin = "no login";
inline constexpr std::string_view kMsgNoLoginCn = "未登录";
inline constexpr std::string_view kMsgSecureEntry = "已设置安全登录，请通过安全入口登录";
inline constexpr std::string_view kMsgFileServiceOff = "未开启文件管理服务";
inline constexpr std::string_view kMsgUserFileServiceOff = "未激活文件服务";
inline constexpr std::string_view kMsgNoPathRight = "操作失败，没有访问路径权限:";
inline constexpr std::string_view kMsgDirMissing = "目录不存在";
inline constexpr std::string_view kMsgExists = "已经存在";
inline constexpr std::string_view kMsgReadOnly = "操作失败，权限为只读";
inline constexpr std::string_view kMsgNotOwner = "权限不足";
inline constexpr std::string_view kMsgNoDeleteRight = "操作失败，没有删除权限";
inline constexpr std::string_view kMsgNotAdmin = "没有管理员权限";

// The reserved name of the loopback sign-in; no account may bear it.
inline constexpr std::string_view kNologinUser = "nologin";

struct SessionAnswer {
    bool signedIn = false;
    std::string username;
    std::string root;  // LocalFilePath of the account; "/" for "nologin"
};

// Whether a peer address is this machine: exactly 127.0.0.1 or ::1, an IPv4-mapped IPv6
// address taken as its IPv4 form. Other loopback addresses (127.0.0.2 ...) do not count:
// the service's own relays connect from there.
bool IsLocalPeer(std::string_view address);

// The registry of the service's own connections lives in platform/own_connections.h.
using platform::OwnConnections;
using platform::OwnConnectionRegistry;

// Who a request is from, given the session value, whether the peer is this machine
// (and not one of the service's own relays) and the live settings.
SessionAnswer ResolveSession(const core::TotalAllData& live,
                             const std::optional<std::string>& sessionValue, bool localPeer);
// The administrator test: the super administrator, "nologin", or an account with IsAdmin.
bool IsAdministrator(const core::TotalAllData& live, std::string_view username);

SessionAnswer GetSession(Context& c);
void SetSession(Context& c, std::string_view username, std::string_view root);
void DelSession(Context& c);
bool IsAdministrator(std::string_view username);

// A page handler answers its JSON form (catch-all parameter t is "/api").
bool WantsJson(const Context& c);

// {"errCode", "errMsg"} with the extra keys after them, status 200.
void ReplyJson(Context& c, int code, std::string_view message,
               const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
void ReplySuccess(Context& c,
                  const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
void ReplyFail(Context& c, std::string_view message);
// Why a value to be stored (a product name, a remark) is refused: longer than max bytes or
// holding control characters; nothing when it may be stored.
std::optional<std::string> StoredTextProblem(std::string_view key, std::string_view value,
                                             std::size_t max);
void ReplyNoLogin(Context& c);
void ReplyNotAdmin(Context& c);

// The User-Agent of a mobile browser.
bool IsMobile(std::string_view userAgent);

// Set by the data-centre client when a newer version is reported; read as "flagVersion".
extern std::atomic<bool> newVersionAvailable;
// The newest version the version server reported ("newVersion"); empty until known.
// Guarded by `latestVersionMutex`.
std::string LatestVersion();
void SetLatestVersion(std::string version);

// The keys every page gets; menuFlag (e.g. "aboutFlag") is set true when not empty.
nlohmann::ordered_json CommonPageKeys(const Context& c, const SessionAnswer& session,
                                      std::string_view menuFlag = {});

// The login page in place of a page that needs sign-in: the registered "LoginGet" when
// there is one, else the login template.
void RenderLoginPage(Context& c);

// A text-keyed table that concurrent requests share, under a lock of its own.
template <class V>
class SharedTable {
  public:
    std::optional<V> Get(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void Set(const std::string& key, V value) {
        std::lock_guard lock(mutex_);
        map_[key] = std::move(value);
    }
    void Erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        map_.erase(key);
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, V> map_;
};

// A WebDAV client of the WebDAV browser; the WebDAV module derives its own.
class WebdavClient {
  public:
    virtual ~WebdavClient() = default;
};

// Set by the relay registry while it listens; read by the settings page.
extern std::atomic<bool> brServerRunning;

// Share IDs that visitors have opened (lock: shareIDListMutex, inside the table).
SharedTable<std::string>& ShareIDList();
// One WebDAV client per signed-in user name (lock: webdavClientsMutex, inside the table).
SharedTable<std::shared_ptr<WebdavClient>>& WebdavClients();

}  // namespace qvhub::web
