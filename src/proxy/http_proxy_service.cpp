#include "proxy/http_proxy_service.h"

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "proxy/socks5_service.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::proxy {

namespace qvlog = core::qvlog;
using core::ProxyData;
using core::TotalAllData;

namespace {
constexpr std::string_view kRunning = "running";
constexpr std::string_view kNotRunning = "not running";
constexpr std::string_view kConnectFailed = "connect failed";
}  // namespace

HttpProxyService::HttpProxyService(core::SettingsStore& store, platform::Clock& clock,
                                   ProxyTimings timings)
    : store_(store), clock_(clock), timings_(timings) {}

bool HttpProxyService::StartLocked(const ProxyData& d) {
    std::string status(kNotRunning);
    if (d.Port < 1 || d.Port > 65535) {
        qvlog::Error("listen server[{}:{}] faild", d.IP, d.Port);
        status = kConnectFailed;
    } else {
        qvlog::Info("***********Start https proxy server*************");
        auto proxy = HttpProxy::Start(pool_, d.IP, static_cast<std::uint16_t>(d.Port), d.Username,
                                      d.Password, clock_, timings_);
        if (proxy) {
            if (!d.Username.empty() || !d.Password.empty()) qvlog::Info("auth data added 1, total:1");
            current_ = *proxy;
            status = kRunning;
        } else {
            qvlog::Error("http servcie fail, ERR: {}", proxy.error().message);
        }
    }
    (void)store_.Mutate([&](TotalAllData& live) { live.ProxyData.Status = status; });
    return status == kRunning;
}

void HttpProxyService::StopLocked() {
    qvlog::Info("***********Stop https proxy server*************");
    if (!current_) {
        qvlog::Info("proxy https has stopped");
        return;
    }
    current_->Close();  // pipes already running go on
    current_.reset();
    qvlog::Info("https proxy stop success");
}

void HttpProxyService::StartQVMap() {
    std::lock_guard lock(proxyMutex_);
    const auto d = store_.Get(&TotalAllData::ProxyData);
    if (!d.Switch) {
        (void)store_.Mutate([](TotalAllData& live) { live.ProxyData.Status = kNotRunning; });
        qvlog::Info("start proxy, switch is false");
        return;
    }
    StartLocked(d);
}

// Starts `d` (already the live values) and stores it switched on.
OpAnswer HttpProxyService::SwitchOnLocked(const ProxyData& d) {
    (void)store_.Mutate([](TotalAllData& live) { live.ProxyData.Switch = true; });
    if (!current_ && !StartLocked(d)) return {1, std::string(kNotRunning)};
    if (auto s = store_.Update(&TotalAllData::ProxyData, [](ProxyData& live) {
            live.Switch = true;
            live.Status = kRunning;
        });
        !s) {
        qvlog::Error("UpdateDBByOne ProxyData error:{}", s.error().message);
        return {1, s.error().message};
    }
    return {0, "success"};
}

OpAnswer HttpProxyService::Update(const std::string& ip, const std::string& user,
                                  const std::string& password, std::int64_t port) {
    std::lock_guard lock(proxyMutex_);
    const auto before = store_.Get(&TotalAllData::ProxyData);
    auto d = before;
    if (!ip.empty()) d.IP = ip;
    if (port != 0) d.Port = port;
    d.Username = user;
    if (password != kHiddenPassword) d.Password = password;
    const bool changed = d.IP != before.IP || d.Port != before.Port ||
                         d.Username != before.Username || d.Password != before.Password;
    if (changed) {
        // The new values stay in memory whatever comes; only a success stores them.
        (void)store_.Mutate([&](TotalAllData& live) {
            live.ProxyData.IP = d.IP;
            live.ProxyData.Port = d.Port;
            live.ProxyData.Username = d.Username;
            live.ProxyData.Password = d.Password;
        });
        if (current_) {
            StopLocked();
            (void)store_.Mutate([](TotalAllData& live) { live.ProxyData.Status = kNotRunning; });
        }
        if (d.Port >= 1 && d.Port <= 65535 && core::PortUse(d.Port)) return {1, "port is occupied"};
    }
    return SwitchOnLocked(d);
}

OpAnswer HttpProxyService::Start() {
    std::lock_guard lock(proxyMutex_);
    const auto d = store_.Get(&TotalAllData::ProxyData);
    if (current_ && d.Status == kRunning) return {0, "already running"};
    if (d.Port >= 1 && d.Port <= 65535 && core::PortUse(d.Port)) return {1, "port is occupied"};
    return SwitchOnLocked(d);
}

OpAnswer HttpProxyService::Stop() {
    std::lock_guard lock(proxyMutex_);
    StopLocked();
    const auto port = store_.Get(&TotalAllData::ProxyData).Port;
    if (port >= 1 && port <= 65535 && core::PortUse(port)) return {1, "failed"};
    if (auto s = store_.Update(&TotalAllData::ProxyData, [](ProxyData& live) {
            live.Switch = false;
            live.Status = kNotRunning;
        });
        !s) {
        qvlog::Error("UpdateDBByOne ProxyData error:{}", s.error().message);
        (void)store_.Mutate([](TotalAllData& live) {
            live.ProxyData.Switch = false;
            live.ProxyData.Status = kNotRunning;
        });
        return {1, s.error().message};
    }
    return {0, "success"};
}

ProxyData HttpProxyService::View() const {
    std::lock_guard lock(proxyMutex_);
    auto d = store_.Get(&TotalAllData::ProxyData);
    if (!d.Password.empty()) d.Password = kHiddenPassword;
    return d;
}

HttpProxyService& HttpProxies() {
    static HttpProxyService* service = [] {
        auto config = core::GetServiceConfig();
        auto t = config ? LoadProxyTimings(*config) : ProxyTimings{};
        return new HttpProxyService(core::Settings(), platform::SystemClock(), t);
    }();
    return *service;
}

namespace {

using web::Context;
using Json = nlohmann::ordered_json;

std::string AnswerText(const OpAnswer& a) {
    return fmt::format("map[errCode:{} errMsg:{}]", a.code, a.message);
}

void ProxyGet(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (c.request.Param("t") != "/api") return web::RenderLoginPage(c);
        return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
    }
    if (!web::IsAdministrator(s.username))
        return web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
    const auto proxy = HttpProxies().View();
    const auto socks5 = Socks5().View();
    if (c.request.Param("t") == "/api")
        return web::ReplyJson(c, 0, "success",
                              Json{{"isLogin", true},
                                   {"isAdmin", true},
                                   {"loginUsername", s.username},
                                   {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
                                   {"proxy", core::ToJson(proxy)},
                                   {"socks5", core::ToJson(socks5)},
                                   {"proxyFlag", true}});
    // The page reads the records by their field names; passwords are already hidden.
    auto fields = [](const auto& d) {
        return Json{{"Switch", d.Switch},   {"Port", d.Port},     {"Username", d.Username},
                    {"Password", d.Password}, {"Status", d.Status}};
    };
    Json page = web::CommonPageKeys(c, s, "proxyFlag");
    page["proxy"] = fields(proxy);
    page["socks5"] = fields(socks5);
    c.Html(200, "proxy.html", page);
}

// A signed-in administrator; otherwise the refusal is answered.
bool Admit(Context& c, web::SessionAnswer& s) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        web::RenderLoginPage(c);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, web::kCodeNotAdmin, web::kMsgNotAdmin);
        return false;
    }
    return true;
}

void Log(const web::SessionAnswer& s, const OpAnswer& a, std::string_view what) {
    if (a.code == 0)
        core::userlog::SendUserLog(1, s.username, "{} https proxy success", what);
    else
        core::userlog::SendUserLog(2, s.username, "{} https proxy failed({})", what, AnswerText(a));
}

void ProxyUpdateHandler(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto ip = c.PostForm("ip");
    const auto user = c.PostForm("username");
    const auto password = c.PostForm("password");
    const auto portText = c.PostForm("port");
    std::int64_t port = 0;
    if (!portText.empty()) {
        const auto checked = core::CheckPortInvaildString(portText);
        if (checked.failed) {
            const OpAnswer a{1, checked.message};
            Log(s, a, "update");
            return web::ReplyJson(c, a.code, a.message);
        }
        port = checked.port;
    }
    if (!user.empty() && password.empty()) {
        core::userlog::SendUserLog(2, s.username, "update https proxy failed, password is null");
        return web::ReplyJson(c, 1, "password is null");
    }
    if (user.empty() && !password.empty()) {
        core::userlog::SendUserLog(
            2, s.username, "update https proxy failed, username  is null and password not null");
        return web::ReplyJson(c, 1, "username  is null and password not null");
    }
    const auto a = HttpProxies().Update(ip, user, password, port);
    Log(s, a, "update");
    web::ReplyJson(c, a.code, a.message);
}

void ProxyStartHandler(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto a = HttpProxies().Start();
    Log(s, a, "start");
    web::ReplyJson(c, a.code, a.message);
}

void ProxyStopHandler(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto a = HttpProxies().Stop();
    Log(s, a, "stop");
    web::ReplyJson(c, a.code, a.message);
}

const web::HandlerRegistrar kGet("ProxyGet", ProxyGet);
// The API route is the page route's JSON form.
const web::HandlerRegistrar kGetList("ProxyGetList", [](Context& c) {
    c.request.SetParam("t", "/api");
    ProxyGet(c);
});
const web::HandlerRegistrar kUpdate("ProxyUpdate", ProxyUpdateHandler);
const web::HandlerRegistrar kStart("ProxyStart", ProxyStartHandler);
const web::HandlerRegistrar kStop("ProxyStop", ProxyStopHandler);
const core::StartStepRegistrar startStep("StartQVMap", [](std::stop_token) { HttpProxies().StartQVMap(); });

}  // namespace
}  // namespace qvhub::proxy
