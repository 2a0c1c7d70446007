#include "proxy/socks5_service.h"

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/start_sequence.h"
#include "core/user_log.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::proxy {

namespace qvlog = core::qvlog;
using core::Socks5Data;
using core::TotalAllData;

Socks5Service::Socks5Service(core::SettingsStore& store, platform::Clock& clock, ProxyTimings timings)
    : store_(store), clock_(clock), timings_(timings) {}

bool Socks5Service::StartLocked(const Socks5Data& d) {
    const std::string address = fmt::format("{}:{}", d.IP, d.Port);
    if (d.Port < 1 || d.Port > 65535) {
        qvlog::Error("listen tcp {}: invalid port", address);
        return false;
    }
    auto server = Socks5Server::Start(pool_, d.IP, static_cast<std::uint16_t>(d.Port), d.Username,
                                      d.Password, clock_, timings_);
    if (!server) {
        qvlog::Error("Run socks5 server error: {}", server.error().message);
        return false;
    }
    current_ = *server;
    qvlog::Info("start socks5: {} success", address);
    return true;
}

void Socks5Service::StopLocked() {
    if (current_) {
        current_->Close();
        current_.reset();
    }
}

void Socks5Service::MainStart() {
    std::lock_guard lock(socks5Mutex_);
    auto d = store_.Get(&TotalAllData::Socks5Data);
    bool running = false;
    if (d.Switch)
        running = StartLocked(d);
    else
        qvlog::Info("socks service is close");
    (void)store_.Mutate([&](TotalAllData& live) {
        live.Socks5Data.Status = running ? "running" : "not running";
    });
}

OpAnswer Socks5Service::Update(const std::string& ip, const std::string& user,
                               const std::string& password, std::int64_t port) {
    std::lock_guard lock(socks5Mutex_);
    auto d = store_.Get(&TotalAllData::Socks5Data);
    if (!ip.empty()) d.IP = ip;
    if (port != 0) d.Port = port;
    d.Username = user;
    if (password != kHiddenPassword) d.Password = password;
    StopLocked();
    (void)store_.Mutate([&](TotalAllData& live) { live.Socks5Data.Status = "not running"; });
    if (core::PortUse(d.Port)) return {1, "port is occupied"};
    if (!StartLocked(d)) return {1, "not running"};
    d.Switch = true;
    d.Status = "running";
    if (auto s = store_.Update(&TotalAllData::Socks5Data, [&](Socks5Data& live) {
            const auto index = live.Index;
            live = d;
            live.Index = index;
        });
        !s) {
        qvlog::Error("UpdateDBByOne Socks5Data error:{}", s.error().message);
        return {1, s.error().message};
    }
    return {0, "success"};
}

OpAnswer Socks5Service::Stop() {
    std::lock_guard lock(socks5Mutex_);
    StopLocked();
    const auto port = store_.Get(&TotalAllData::Socks5Data).Port;
    if (core::PortUse(port)) {
        qvlog::Error("close socks5 error");
        return {1, "failed"};
    }
    qvlog::Info("close socks5 success");
    if (auto s = store_.Update(&TotalAllData::Socks5Data, [](Socks5Data& live) {
            live.Switch = false;
            live.Status = "not running";
        });
        !s) {
        qvlog::Error("UpdateDBByOne Socks5Data error:{}", s.error().message);
        return {1, s.error().message};
    }
    return {0, "success"};
}

core::Socks5Data Socks5Service::View() const {
    std::lock_guard lock(socks5Mutex_);
    auto d = store_.Get(&TotalAllData::Socks5Data);
    if (!d.Password.empty()) d.Password = kHiddenPassword;
    return d;
}

std::uint16_t Socks5Service::ListeningPort() const {
    std::lock_guard lock(socks5Mutex_);
    return current_ ? current_->Port() : 0;
}

Socks5Service& Socks5() {
    static Socks5Service* service = [] {
        auto config = core::GetServiceConfig();
        auto t = config ? LoadProxyTimings(*config) : ProxyTimings{};
        return new Socks5Service(core::Settings(), platform::SystemClock(), t);
    }();
    return *service;
}

namespace {

using web::Context;
using Json = nlohmann::ordered_json;

std::string AnswerText(const OpAnswer& a) {
    return fmt::format("map[errCode:{} errMsg:{}]", a.code, a.message);
}

void Socks5Get(Context& c) {
    const auto s = web::GetSession(c);
    const bool api = c.request.Param("t") == "/api";
    if (!s.signedIn) {
        if (!api) return web::RenderLoginPage(c);
        return web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLogin);
    }
    if (!web::IsAdministrator(s.username))
        return web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
    // The SOCKS5 settings are on the proxy page: the page form shows that.
    if (!api)
        if (auto page = web::GlobalHandlers().Find("ProxyGet")) return (*page)(c);
    web::ReplyJson(c, 0, "success",
                   Json{{"isLogin", true},
                        {"socks5", core::ToJson(Socks5().View())},
                        {"socks5Flag", true},
                        {"flagVersion", web::newVersionAvailable.load()}});
}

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

void Socks5UpdateHandler(Context& c) {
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
            core::userlog::SendUserLog(2, s.username, "update socks5 proxy failed({})", AnswerText(a));
            return web::ReplyJson(c, a.code, a.message);
        }
        port = checked.port;
    }
    if (!user.empty() && password.empty()) {
        core::userlog::SendUserLog(2, s.username, "update socks5 proxy failed, password is null");
        return web::ReplyJson(c, 1, "password is null");
    }
    if (user.empty() && !password.empty()) {
        core::userlog::SendUserLog(
            2, s.username, "update socks5 proxy failed, username  is null and password not null");
        return web::ReplyJson(c, 1, "username  is null and password not null");
    }
    const auto a = Socks5().Update(ip, user, password, port);
    if (a.code == 0)
        core::userlog::SendUserLog(1, s.username, "update socks5 proxy success");
    else
        core::userlog::SendUserLog(2, s.username, "update socks5 proxy failed({})", AnswerText(a));
    web::ReplyJson(c, a.code, a.message);
}

void Socks5StopHandler(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto a = Socks5().Stop();
    if (a.code == 0)
        core::userlog::SendUserLog(1, s.username, "stop socks5 proxy success");
    else
        core::userlog::SendUserLog(2, s.username, "stop socks5 proxy failed({})", AnswerText(a));
    web::ReplyJson(c, a.code, a.message);
}

const web::HandlerRegistrar kGet("Socks5Get", Socks5Get);
// The API route is the page route's JSON form.
const web::HandlerRegistrar kGetList("Socks5GetList", [](Context& c) {
    c.request.SetParam("t", "/api");
    Socks5Get(c);
});
const web::HandlerRegistrar kUpdate("Socks5Update", Socks5UpdateHandler);
const web::HandlerRegistrar kStop("Socks5Stop", Socks5StopHandler);
const core::StartStepRegistrar startStep("MainStartSocks5Service",
                                         [](std::stop_token) { Socks5().MainStart(); });

}  // namespace
}  // namespace qvhub::proxy
