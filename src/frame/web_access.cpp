#include "frame/web_access.h"

#include <fmt/format.h>

#include <optional>

#include "core/ports.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "frame/admin_gate.h"
#include "web/frame.h"
#include "web/handlers.h"

namespace qvhub::frame {
namespace {

// Replaces every `from` by `to` in one left-to-right pass.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto pos = text.find(from, at);
        if (pos == std::string::npos) break;
        out.append(text, at, pos - at);
        out += to;
        at = pos + from.size();
    }
    out.append(text, at);
    return out;
}

// The first failed check of the web ports and switches, or nothing.
std::optional<std::string> CheckWebConfig(const std::string& webPort, const std::string& webSwitch,
                                          const std::string& httpsPort,
                                          const std::string& httpsSwitch,
                                          const core::BasicData& stored) {
    if (webSwitch == "off" && httpsSwitch == "off") return "不能同时关闭http和https服务";
    if (webPort.empty() || httpsPort.empty()) return "http或https的端口为空";
    if (httpsSwitch == "on")
        if (auto files = core::GetCertKeyPath(); !files.status) return files.status.error().message;
    const auto http = core::CheckPortInvaildString(webPort);
    if (http.failed) return http.message;
    if ((http.port != stored.WebPort || http.port != web::webHttpPort.load()) &&
        core::PortUse(http.port))
        return fmt::format("http端口号已被使用({})", http.port);
    if (webSwitch != "on" && webSwitch != "off") return "http开关错误:" + webSwitch;
    const auto https = core::CheckPortInvaildString(httpsPort);
    if (https.failed) return https.message;
    if (http.port == https.port) return "http和https的端口号不能一样";
    if (https.port != stored.HttpsWebPort && https.port != web::webHttpsPort.load() &&
        core::PortUse(https.port))
        return fmt::format("https端口号已被使用({})", https.port);
    if (httpsSwitch != "on" && httpsSwitch != "off") return "https开关错误:" + httpsSwitch;
    return std::nullopt;
}

void ReplyStatus(web::Context& c, const Status& s) {
    if (s)
        web::ReplySuccess(c);
    else
        web::ReplyFail(c, s.error().message);
}

void SetLoAuthLogin(web::Context& c, bool on) {
    const auto session = RequireAdmin(c);
    if (!session) return;
    auto s = UpdateIfChanged<core::BasicData>(&core::TotalAllData::BasicData,
                                              [&](core::BasicData& b) { b.LoAuthLogin = on; });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    core::userlog::SendUserLog(1, session->username, "{} lo(127.0.0.1) auth login success",
                               on ? "start" : "stop");
    web::ReplySuccess(c);
}

void RecordFileService(web::Context& c, std::string_view what) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    core::userlog::SendUserLog(1, session->username, "{} file service success", what);
    web::ReplySuccess(c);
}

}  // namespace

std::string CleanSecurePath(std::string_view path) {
    std::string p = ReplaceAll(std::string(path), "\\", "/");
    p = ReplaceAll(std::move(p), "//", "/");
    while (p.ends_with('/'))
        p.pop_back();
    std::size_t lead = 0;
    while (lead < p.size() && p[lead] == '/')
        ++lead;
    return p.substr(lead);
}

void UpdateWebConfig(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto webPort = c.PostForm("webPort");
    const auto webSwitch = c.PostForm("webSwitch");
    const auto httpsPort = c.PostForm("httpsWebPort");
    const auto httpsSwitch = c.PostForm("httpsWebSwitch");
    const auto stored = core::Settings().Get(&core::TotalAllData::BasicData);
    if (auto refusal = CheckWebConfig(webPort, webSwitch, httpsPort, httpsSwitch, stored)) {
        web::ReplyFail(c, *refusal);
        return;
    }
    const auto http = core::CheckPortInvaildString(webPort).port;
    const auto https = core::CheckPortInvaildString(httpsPort).port;
    // One save for the four values; nothing is saved when none differs.
    ReplyStatus(c, UpdateIfChanged<core::BasicData>(&core::TotalAllData::BasicData,
                                                    [&](core::BasicData& b) {
                                                        b.WebPort = http;
                                                        b.WebSwitch = webSwitch == "on";
                                                        b.HttpsWebPort = https;
                                                        b.HttpsWebSwitch = httpsSwitch == "on";
                                                    }));
}

void UpdateSecurePath(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto path = CleanSecurePath(c.PostForm("securePath"));
    // The same rule as the route set-up at start, which would drop such a path silently.
    if (!path.empty()) {
        const auto route = web::SecureEntryRoute(path);
        if (route.empty() ||
            (c.engine().HasRoute("GET", route) && route != web::SecureRouteAtStart())) {
            web::ReplyFail(c, fmt::format("securePath({}) names a route or holds one of :*?#", path));
            return;
        }
    }
    auto s = UpdateIfChanged<core::BasicData>(&core::TotalAllData::BasicData,
                                              [&](core::BasicData& b) { b.SecurePath = path; });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    web::secureEntryActive = !path.empty();
    web::ReplySuccess(c);
}

void StartLoAuthLogin(web::Context& c) {
    SetLoAuthLogin(c, true);
}

void StopLoAuthLogin(web::Context& c) {
    SetLoAuthLogin(c, false);
}

void SetProductName(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto name = c.PostForm("productName");
    if (name.empty()) {
        web::ReplyFail(c, "productName is null");
        return;
    }
    // The name is shown on the public sign-in page.
    if (const auto bad = web::StoredTextProblem("productName", name, 64)) {
        web::ReplyFail(c, *bad);
        return;
    }
    ReplyStatus(
        c, UpdateIfChanged<core::ProHeader>(&core::TotalAllData::ProHeader,
                                            [&](core::ProHeader& h) { h.ProductName = name; }));
}

void CloseFileService(web::Context& c) {
    RecordFileService(c, "close");
}

void OpenFileService(web::Context& c) {
    RecordFileService(c, "open");
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"UpdateWebConfig", UpdateWebConfig},   {"UpdateSecurePath", UpdateSecurePath},
    {"StartLoAuthLogin", StartLoAuthLogin}, {"StopLoAuthLogin", StopLoAuthLogin},
    {"SetProductName", SetProductName},     {"CloseFileService", CloseFileService},
    {"OpenFileService", OpenFileService},
};
}  // namespace

}  // namespace qvhub::frame
