#include "webdav/gate.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/normalise.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "platform/random.h"
#include "web/dav_accounts.h"
#include "web/static_files.h"
#include "webdav/file_system.h"
#include "webdav/handler.h"
#include "webdav/lock_system.h"

namespace qvhub::webdav {

namespace qvlog = core::qvlog;
using core::userlog::SendUserLog;

namespace {

bool IsWriting(std::string_view m) {
    static constexpr std::string_view kWriting[] = {"PUT",       "COPY", "MOVE", "MKCOL", "DELETE",
                                                    "PROPPATCH", "PATCH", "PATCHSTAT", "LOCK"};
    return std::ranges::find(kWriting, m) != std::end(kWriting);
}

bool SingleRoot(const core::List<core::DirentPermisson>& dirs) {
    return dirs.size() == 1 ||
           std::ranges::any_of(dirs, [](const core::DirentPermisson& d) { return d.Dir == "/"; });
}

const std::string& InternalKey() {
    static const std::string key = platform::RandomHex(32);
    return key;
}

// One protocol handler per account, kept while the account lives with the same root
// string, so its locks survive changes of the rights alone and go when the account is
// removed, made anew or given another root.
struct HandlerCache {
    struct Slot {
        std::uint64_t generation = 0;
        std::shared_ptr<Handler> handler;
    };
    std::mutex davHandlerCacheMutex;
    std::map<std::string, Slot, std::less<>> slots;

    std::shared_ptr<Handler> For(const web::DavAccount& account) {
        std::lock_guard lock(davHandlerCacheMutex);
        auto& slot = slots[account.username];
        if (slot.handler && slot.generation == account.generation) return slot.handler;
        slot.generation = account.generation;
        slot.handler = std::make_shared<Handler>(std::make_shared<Dir>(account.root),
                                                 std::shared_ptr<LockSystem>(NewMemLS()), "/");
        auto kept = slot.handler;
        // Accounts change rarely: drop the handlers of accounts that are gone or changed.
        std::erase_if(slots, [&](const auto& entry) {
            if (entry.first == account.username) return false;
            auto live = web::DavAccounts().Find(entry.first);
            return !live || live->generation != entry.second.generation;
        });
        return kept;
    }
};

HandlerCache& Handlers() {
    static HandlerCache cache;
    return cache;
}

GuessBrake& Brake() {
    static GuessBrake brake;
    return brake;
}

std::mutex welcomeMutex;
std::string welcomeLink;  // under welcomeMutex

void WriteWelcome(web::Context& c, const std::string& user, bool multi) {
    std::string link;
    {
        std::lock_guard lock(welcomeMutex);
        link = welcomeLink;
    }
    const char* gap = multi ? "\n\n" : "\n";
    std::string body = "<pre>\n" + user + " 验证成功！！！\n\n" + " 可通过webdav客户端软件访问！\n\n" +
                       " 如需通过浏览器访问用户目录，可通过qvhub主页面输入用户名和密码" + gap +
                       "<a target=\"_blank\" href=\"" + link + "\"> 点击访问qvhub官网</a>" + gap +
                       "</pre>\n";
    c.Data(200, "text/html; charset=utf-8", std::move(body));
}

bool HandleDirList(web::Context& c, const std::string& root, const std::string& user) {
    if (root.empty()) return false;
    if (root.front() == '/' && root.find('|') != std::string::npos) {
        WriteWelcome(c, user, true);
        return true;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return false;
    WriteWelcome(c, user, false);
    return true;
}

void Refuse(web::Context& c, Refusal r, const std::string& user, std::string_view method,
            std::string_view path) {
    static constexpr std::string_view kLog[] = {"", "error, permission > 1", "error, read only.",
                                                "error, no delete permission!", "error, not match"};
    c.String(400, std::string(RefusalText(r)) + "\n");
    SendUserLog(2, user, "[webdav] {} {}  {}", method, path, kLog[static_cast<int>(r)]);
}

// Gives every entry of a tree moved into the recycle folder the time of now, so the
// temporary-storage cleaner counts its age from the deletion. Links are not followed.
void TouchTree(const std::string& path) {
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, path.c_str(), now, AT_SYMLINK_NOFOLLOW);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        (void)::utimensat(AT_FDCWD, it->path().c_str(), now, AT_SYMLINK_NOFOLLOW);
}

// Keeps what a DELETE is about to remove, after its locks are confirmed: moved into the
// recycle folder on the same file system, copied there across file systems (links as
// links, holes kept). Nothing a link leads to is read.
Kept KeepInRecycle(web::Context& c, FileSystem& fs, const std::string& root, const std::string& name) {
    auto resolved = Resolve(root, name);
    if (!resolved || !resolved->base) return Kept::Nothing;
    std::string abs = *resolved->base;
    if (!resolved->rel.empty()) abs += "/" + resolved->rel;
    const std::string storage = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.TmpStorage; });
    qvlog::Debug("{}, {}, /{}, {}", c.request.method, root, name, abs);
    std::error_code ec;
    if (!std::filesystem::is_directory(storage, ec)) {
        qvlog::Error("get recyle path {} error", storage);
        c.String(400, "get recyle path error!");
        return Kept::Answered;
    }
    // Another deletion of the same name may take the free name first.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto target = core::GetRecylePath(storage, abs);
        if (!target) {
            qvlog::Error("get recyle path {} error {}", storage, target.error());
            c.String(400, "get recyle path error!");
            return Kept::Answered;
        }
        // The recycle tree holds other users' files: owner only.
        ::chmod((storage + "/recycle").c_str(), 0700);
        auto kept = fs.TakeOut(name, *target);
        if (kept) {
            qvlog::Debug("webdav remove {} to recyle {}", abs, *target);
            if (!*kept) return Kept::Copied;
            TouchTree(*target);
            return Kept::Moved;
        }
        if (kept.error().code == FsErrc::Exist) continue;
        qvlog::Error("webdav remove {} to recyle {} error {}", abs, *target, kept.error().message);
        c.String(400, "remove to recyle path error!");
        return Kept::Answered;
    }
    qvlog::Error("webdav remove {} to recyle: no free name", abs);
    c.String(400, "remove to recyle path error!");
    return Kept::Answered;
}

struct BasicCredentials {
    std::string user;
    std::string password;
};

std::optional<BasicCredentials> ReadBasic(const web::Request& r) {
    const std::string h = r.Header("Authorization");
    if (h.size() < 6 || !std::equal(h.begin(), h.begin() + 6, "Basic ", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    auto decoded = core::Base64Decode(std::string_view(h).substr(6));
    if (!decoded) return std::nullopt;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string WithoutSlash(const std::string& p) {
    if (p.size() > 1 && p.back() == '/') return p.substr(0, p.size() - 1);
    return p;
}

// The fixed answer of OPTIONS without credentials: it never looks at the disk.
void AnswerAnonymousOptions(web::Context& c) {
    c.reply.SetHeader("Allow", "OPTIONS, LOCK, PUT, MKCOL, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, "
                               "PROPFIND, GET, HEAD, POST");
    c.reply.SetHeader("DAV", "1, 2, qvhub");
    c.reply.SetHeader("MS-Author-Via", "DAV");
    c.Status(200);
}

// The sign-in with the brake on wrong passwords, counted per account name and client
// address: guessing from one address never locks the account out elsewhere. The
// service's own browser presents its per-start secret, which cannot be guessed, so it
// passes whatever the brake holds for its shared loopback address. An unknown name costs
// the same comparisons as a known one.
bool SignedIn(const std::string& user, const std::string& password, const web::DavAccount* account,
              const std::string& address) {
    const bool internal = ConstantTimeEqual(password, WebdavInternalSecret(user));
    if (internal && account) return true;
    static const std::string unknownDigest = platform::RandomHex(16);
    // Fixed in size whatever name a client sends.
    const std::string key = core::Md5Hex(user) + '\n' + address;
    const auto now = GuessBrake::Clock::now();
    const bool blocked = Brake().Blocked(key, now);
    const bool right = DavPasswordMatches(user, password, account ? account->password : unknownDigest);
    if (blocked) return false;  // refused unseen, and the wait is not made longer
    if (!right || !account) {
        Brake().Failed(key, now);
        return false;
    }
    Brake().Passed(key);
    return true;
}

// The sign-in part of the gate, which needs neither disk nor network: the account when
// the request's Basic credentials pass, else the step that answers the refusal.
struct SignIn {
    std::optional<web::DavAccount> account;
    web::Handler refusal;
};

SignIn CheckSignIn(web::Context& c) {
    const auto& req = c.request;
    auto creds = ReadBasic(req);
    if (!creds) {
        if (req.method == "OPTIONS") {
            return {{}, [](web::Context& ctx) {
                        AnswerAnonymousOptions(ctx);
                        qvlog::Info("get webdav user options success");
                    }};
        }
        return {{}, [](web::Context& ctx) {
                    qvlog::Warning("basic info error");
                    ctx.reply.SetHeader("WWW-Authenticate", "Basic realm=\"Restricted\"");
                    ctx.Status(401);
                }};
    }
    auto account = web::DavAccounts().Find(creds->user);
    if (SignedIn(creds->user, creds->password, account ? &*account : nullptr, req.remoteAddr))
        return {std::move(account), {}};
    return {{}, [user = std::move(creds->user), known = account.has_value()](web::Context& ctx) {
        if (!known) {
            qvlog::Error("webdav用户({}) 请求失败, 请检查用户是否已禁用或者Webdav服务未激活", user);
            qvlog::Debug("webdav accounts: {}", web::DavAccounts().Size());
            SendUserLog(2, "webdav", "[webdav]username({}) service failed", user);
        } else {
            qvlog::Error("webdav user {} password error", user);
            SendUserLog(2, user, "[webdav]username({}) password error", user);
        }
        // An unknown name gets the answer of a wrong password: names cannot be probed.
        ctx.String(401, "password error!");
    }};
}

}  // namespace

std::string_view RefusalText(Refusal r) {
    switch (r) {
        case Refusal::Permission: return "WebDAV permission(>1) denied!";
        case Refusal::ReadOnly: return "WebDAV is read only!";
        case Refusal::NoDelete: return "WebDAV delete permission denied!";
        case Refusal::NoMatch: return "WebDAV denied, not match!";
        case Refusal::None: break;
    }
    return "";
}

Refusal CheckRights(const core::List<core::DirentPermisson>& dirs, std::string_view method,
                    std::string_view path) {
    if (dirs.empty()) return Refusal::NoMatch;
    const bool write = IsWriting(method);
    auto decide = [&](const core::DirentPermisson& d) {
        if (!write) return Refusal::None;
        if (d.ReadOnly) return Refusal::ReadOnly;
        if (d.NoDelete && method == "DELETE") return Refusal::NoDelete;
        return Refusal::None;
    };
    if (SingleRoot(dirs)) {
        if (dirs.size() > 1) return Refusal::Permission;
        return decide(dirs.front());
    }
    if (!write && path == "/") return Refusal::None;
    const std::string probe = write ? std::string(path) : std::string(path) + "/";
    for (const auto& d : dirs) {
        const std::string name = d.FileName + "/";
        if (write ? (probe.size() > name.size() && probe.starts_with(name)) : probe.starts_with(name))
            return decide(d);
    }
    return Refusal::NoMatch;
}

std::string CleanRequestPath(std::string_view path) {
    std::string clean = web::CleanPath(path);
    if (path.size() > 1 && path.back() == '/' && clean != "/") clean += "/";
    return clean;
}

std::string WebdavInternalSecret(std::string_view username) {
    return core::HexEncode(core::HmacSha256(InternalKey(), username));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DavPasswordMatches(std::string_view username, std::string_view given,
                        std::string_view storedDigest, SecretEqual equal) {
    // All three are compared every time, so the time taken tells nothing of which passed.
    const bool plain = equal(core::Md5Hex(given), storedDigest);
    const bool digest = equal(given, storedDigest) && !storedDigest.empty();
    const bool internal = equal(given, WebdavInternalSecret(username));
    return plain | digest | internal;
}

bool GuessBrake::Blocked(const std::string& key, Clock::time_point now) const {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(guessBrakeMutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && now < it->second.until;
}

void GuessBrake::Failed(const std::string& key, Clock::time_point now) {
    constexpr unsigned kFree = 5;  // wrong passwords before the brake
    constexpr std::size_t kMaxEntries = 1 << 16;  // names times addresses a client can make up
    std::lock_guard lock(guessBrakeMutex_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
        std::erase_if(entries_, [&](auto& e) { return e.second.until <= now; });
        if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    }
    auto& e = entries_[key];
    ++e.failures;
    if (e.failures >= kFree) {
        const unsigned shift = std::min(e.failures - kFree, 5u);
        e.until = now + std::chrono::seconds(1u << shift);  // 1 s .. 32 s
    }
    count_.store(entries_.size(), std::memory_order_release);
}

void GuessBrake::Passed(const std::string& key) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(guessBrakeMutex_);
    entries_.erase(key);
    count_.store(entries_.size(), std::memory_order_release);
}

void SetWelcomeLink(std::string url) {
    std::lock_guard lock(welcomeMutex);
    welcomeLink = std::move(url);
}

void ProcessDavHandler(web::Context& c, bool webRoute) {
    auto& req = c.request;
    const std::string path = CleanRequestPath(req.path);
    req.path = path;
    const std::string bare = WithoutSlash(path);

    if (webRoute) {
        const bool on = core::Settings().Read(
            [](const core::TotalAllData& live) { return live.BasicData.WebdavSwitch; });
        if (!on) {
            c.String(400, "webdav qvdav switch is close");
            SendUserLog(2, "webdav", "webdav qvdav switch is close");
            return;
        }
    }

    auto signIn = CheckSignIn(c);
    if (signIn.refusal) return signIn.refusal(c);
    const auto& account = signIn.account;

    const auto& dirs = account->dirs;
    if (dirs.empty()) return Refuse(c, Refusal::NoMatch, account->username, req.method, bare);

    if (IsWriting(req.method)) {
        Refusal r = CheckRights(dirs, req.method, bare);
        if (r == Refusal::None && (req.method == "COPY" || req.method == "MOVE")) {
            if (const auto* dest = web::FindHeaderField(req.headers, "Destination")) {
                if (auto url = ParseUrl(*dest)) {
                    std::string d = WithoutSlash(CleanRequestPath(url->path));
                    if (webRoute && (d == "/qvdav" || d.starts_with("/qvdav/")))
                        d = d.size() == 6 ? "/" : d.substr(6);
                    r = CheckRights(dirs, req.method, d);
                }
            }
        }
        if (r != Refusal::None) return Refuse(c, r, account->username, req.method, bare);
        SendUserLog(1, account->username, "[webdav] {} {} success", req.method, bare);
    } else {
        if (req.method == "GET" && path == "/") {
            if (c.OnNetworkThread()) return c.HandOver();  // the welcome page looks at the disk
            if (HandleDirList(c, account->root, account->username)) return;
        }
        Refusal r = CheckRights(dirs, req.method, bare);
        if (r != Refusal::None) return Refuse(c, r, account->username, req.method, bare);
    }

    KeepFn recycle;
    if (req.method == "DELETE" && core::Settings().Read([](const core::TotalAllData& live) {
            return live.BasicData.RecycleFlag;
        })) {
        recycle = [root = account->root](web::Context& ctx, FileSystem& fs, const std::string& name) {
            return KeepInRecycle(ctx, fs, root, name);
        };
    }

    auto handler = Handlers().For(*account);
    if (webRoute) {
        req.path = "/qvdav" + path;
        handler->ServeHTTP(c, "/qvdav/", recycle ? &recycle : nullptr);
    } else {
        handler->ServeHTTP(c, "/", recycle ? &recycle : nullptr);
    }
}

web::Handler DavAdmission(web::Context& c) {
    return CheckSignIn(c).refusal;
}

Result<files::DavObject> StatInDavSpace(std::string_view username, std::string_view path) {
    auto account = web::DavAccounts().Find(username);
    if (!account) return Fail("webdav user({}) is not active", username);
    const std::string clean = WithoutSlash(CleanRequestPath(path.empty() ? "/" : path));
    if (Refusal r = CheckRights(account->dirs, "PROPFIND", clean); r != Refusal::None)
        return Fail("{}", RefusalText(r));
    auto handler = Handlers().For(*account);
    auto info = handler->fileSystem->Stat(clean);
    if (!info) {
        if (IsNotExist(info.error())) return files::DavObject{.isDir = false, .size = -1};
        return Fail("{}", info.error().message);
    }
    return files::DavObject{.isDir = info->isDir, .size = info->isDir ? 0 : info->size};
}

void InitUserDav() {
    auto users = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.UserInfo; });
    for (const auto& u : users)
        web::DavAccounts().AddCommonUserDav(u);
    core::UserInfo nologin;
    nologin.Username = "nologin";
    nologin.WebdavSwitch = true;
    nologin.Password = core::Md5Hex(core::NologinDavPassword());
    nologin.Webdav.push_back(core::DirentPermisson{
        .Dir = "/", .FileName = "//", .ReadOnly = false, .NoDelete = false, .Ssize = "NA"});
    web::DavAccounts().AddCommonUserDav(nologin);
}

}  // namespace qvhub::webdav
