// The local mapping server's control and its three web handlers.

#include "relay/local_server.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "core/values.h"
#include "platform/clock.h"
#include "relay/data_center.h"
#include "relay/mapping_server.h"
#include "relay/relay_admit.h"
#include "relay/relay_timings.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::relay {
namespace {

namespace qvlog = core::qvlog;
using core::TotalAllData;
using web::Context;

constexpr std::size_t kTokenMin = 5;
constexpr std::size_t kTokenMax = 15;

// qvsControlLock: one start, stop or restart at a time, so two requests can neither start
// two services nor stop one that another is starting.
std::mutex& QvsControlLock() {
    static std::mutex m;
    return m;
}

core::LocalServer Live() {
    return core::Settings().Get(&TotalAllData::LocalServer);
}

void PutBack(const core::LocalServer& copy) {
    core::Settings().Mutate([&](TotalAllData& d) { d.LocalServer = copy; });
}

// Saves the live record; on failure the copy is put back and the error answered.
std::optional<Answer> SaveOrPutBack(const core::LocalServer& copy) {
    if (auto s = core::Settings().Save(&TotalAllData::LocalServer); !s) {
        PutBack(copy);
        return Answer{1, s.error().message};
    }
    return std::nullopt;
}

// The listener's socket is released on the relay's network thread: give it the start's
// grace period before the port counts as still taken.
bool StopAndWait(std::int64_t port) {
    StopQVSService();
    Service().WaitStopped();
    auto& clock = platform::SystemClock();
    const auto deadline = clock.Now() + ProcessRelayTimings().qvsStartWait;
    while (core::PortUse(port)) {
        if (clock.Now() >= deadline) return false;
        clock.SleepFor(std::chrono::milliseconds(20));
    }
    return true;
}

Answer StartLocked() {
    const auto copy = Live();
    if (copy.Port == 0) return {0, "success"};
    if (core::PortUse(copy.Port)) {
        if (Service().GetStatus() == kStatusSuccess) return {0, "already start service"};
        return {1, fmt::format("port:{}already in use", copy.Port)};
    }
    Service().SetStatus(kStatusInit);
    core::Settings().Mutate([](TotalAllData& d) { d.LocalServer.Switch = true; });
    if (auto a = SaveOrPutBack(copy)) return *a;
    std::thread([] { StartQVSService(std::stop_token{}); }).detach();
    platform::SystemClock().SleepFor(ProcessRelayTimings().qvsStartWait);
    if (!core::PortUse(copy.Port)) {
        core::Settings().Mutate([](TotalAllData& d) { d.LocalServer.Switch = false; });
        return {1, "start service failed"};
    }
    if (auto a = SaveOrPutBack(copy)) return *a;
    return {0, "success"};
}

}  // namespace

Answer QVSStart() {
    std::lock_guard lock(QvsControlLock());
    return StartLocked();
}

Answer QVSStop() {
    std::lock_guard lock(QvsControlLock());
    const auto copy = Live();
    if (!core::PortUse(copy.Port)) return {0, "already stop service"};
    if (auto a = SaveOrPutBack(copy)) return *a;
    if (!StopAndWait(copy.Port)) return {1, "stop service failed"};
    core::Settings().Mutate([](TotalAllData& d) { d.LocalServer.Switch = false; });
    if (auto a = SaveOrPutBack(copy)) return *a;
    return {0, "success"};
}

Answer QVSRestart() {
    std::lock_guard lock(QvsControlLock());
    StopAndWait(0);
    return StartLocked();
}

std::optional<std::string> CheckLocalToken(std::string_view token) {
    if (token.size() >= kTokenMin && token.size() <= kTokenMax) return std::nullopt;
    return fmt::format("token length {}({}~{}) error", token.size(), kTokenMin, kTokenMax);
}

std::optional<int> ParseMaxConnectNum(std::string_view text) {
    if (text.empty()) return 0;
    const auto n = core::ParseDecimalInt(text).value_or(0);
    if (n < 1 || n > 999) return std::nullopt;
    return static_cast<int>(n);
}

namespace {

void ReplyAnswer(Context& c, const Answer& a) {
    web::ReplyJson(c, a.code, a.msg);
}

void UpdateLocalServerHandler(Context& c) {
    if (!AdmitApi(c, web::kCodeNotAdmin)) return;
    const std::string ip = c.PostForm("ip"), token = c.PostForm("token"),
                      portText = c.PostForm("port"), remark = c.PostForm("remark"),
                      secondToken = c.PostForm("secondToken");
    const auto copy = Live();

    std::int64_t port = 0;
    if (!portText.empty() && portText != "0") {
        const auto check = core::CheckPortInvaildString(portText);
        if (check.failed) return web::ReplyJson(c, web::kCodeFail, check.message);
        port = check.port;
    }
    const bool portChanged = port != 0 && port != copy.Port;
    const auto maxConnectNum = ParseMaxConnectNum(c.PostForm("maxConnectNum"));
    if (!maxConnectNum) return web::ReplyJson(c, web::kCodeFail, "maxConnectNum is error(1-999)");
    if (auto refusal = CheckLocalToken(token)) return web::ReplyJson(c, web::kCodeFail, *refusal);

    auto apply = [&](TotalAllData& d) {
        auto& l = d.LocalServer;
        l.IP = ip;
        l.Port = port;
        l.Token = token;
        l.MaxConnectNum = *maxConnectNum;
        l.Remark = remark;
        l.SecondToken = secondToken;
        return l.Switch;
    };
    const bool switchOn = core::Settings().Mutate(apply);
    qvlog::Debug("update local server ip:{} port:{} maxConnectNum:{} remark:{}", ip, port,
                 *maxConnectNum, remark);

    Answer answer{web::kCodeSuccess, std::string(web::kMsgSuccess)};
    const bool restart = switchOn && portChanged;
    if (restart) answer = QVSRestart();

    if (auto s = dataserver::UpdateLocalServer(true); !s) {
        // Memory and store must agree: the previous values go back, and when the restart
        // already saved the new ones, the previous ones are saved and served again.
        core::Settings().Mutate([&](TotalAllData& d) {
            auto& l = d.LocalServer;
            l.IP = copy.IP;
            l.Port = copy.Port;
            l.Token = copy.Token;
            l.MaxConnectNum = copy.MaxConnectNum;
            l.Remark = copy.Remark;
            l.SecondToken = copy.SecondToken;
        });
        if (restart) {
            if (auto saved = core::Settings().Save(&TotalAllData::LocalServer); !saved)
                qvlog::Error("update local server: {}", saved.error().message);
            QVSRestart();
        }
        return web::ReplyJson(c, web::kCodeFail, s.error().message);
    }
    if (auto a = SaveOrPutBack(copy)) return ReplyAnswer(c, *a);
    ReplyAnswer(c, answer);
}

void QVSStartHandler(Context& c) {
    if (!AdmitApi(c, web::kCodeNotAdmin)) return;
    const std::string global = c.PostForm("global");
    const auto copy = Live();
    const auto a = QVSStart();
    if (a.code != 0) return ReplyAnswer(c, a);
    core::Settings().Mutate([&](TotalAllData& d) {
        d.LocalServer.Switch = true;
        if (!global.empty() && global != d.LocalServer.Global) d.LocalServer.Global = global;
    });
    if (auto failed = SaveOrPutBack(copy)) return ReplyAnswer(c, *failed);
    if (auto s = dataserver::UpdateLocalServer(true); !s)
        qvlog::Warning("start qvs: data centre not told({})", s.error().message);
    web::ReplyJson(c, web::kCodeSuccess, web::kMsgSuccess);
}

void QVSStopHandler(Context& c) {
    if (!AdmitApi(c, web::kCodeFail)) return;
    const auto copy = Live();
    const auto a = QVSStop();
    if (a.code == 0) {
        core::Settings().Mutate([](TotalAllData& d) { d.LocalServer.Switch = false; });
        if (auto failed = SaveOrPutBack(copy)) return ReplyAnswer(c, *failed);
        if (auto s = dataserver::UpdateLocalServer(true); !s)
            qvlog::Warning("stop qvs: data centre not told({})", s.error().message);
    }
    ReplyAnswer(c, a);
}

const web::HandlerRegistrar update("UpdateLocalServer", UpdateLocalServerHandler);
const web::HandlerRegistrar start("QVSStart", QVSStartHandler);
const web::HandlerRegistrar stop("QVSStop", QVSStopHandler);

}  // namespace
}  // namespace qvhub::relay
