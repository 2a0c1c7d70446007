#include "frame/login.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "core/address_lookup.h"
#include "core/log.h"
#include "core/public_address_cache.h"
#include "core/repeat_fold.h"
#include "core/settings_store.h"
#include "core/user_log.h"
#include "core/version.h"
#include "frame/error_page.h"
#include "frame/sign_in.h"
#include "platform/clock.h"
#include "platform/host_info.h"
#include "web/form.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::frame {

using web::Context;

namespace {

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

// The controllers' side of the account check: the session on success, and the service
// log either way (never the password).
web::SessionAnswer SignIn(Context& c, const std::string& name, const std::string& digest,
                          AuthOutcome& outcome) {
    const auto now = UnixNow();
    outcome = core::Settings().Mutate(
        [&](core::TotalAllData& live) { return AuthUser(live, name, digest, now); });
    if (!outcome.ok()) return {};
    web::SetSession(c, name, outcome.root);
    core::qvlog::Info("{} login success", name);
    return {true, name, outcome.root};
}

void SignOut(Context& c) {
    core::qvlog::Info("----------------------------------exit   get-----------------------");
    web::DelSession(c);
}

}  // namespace

void LoginGet(Context& c) {
    core::qvlog::Info("----------------------------------login   get-----------------------");
    if (web::GetSession(c).signedIn) {
        ExitGet(c);
        return;
    }
    struct Shown {
        std::string securePath, productName;
    };
    const auto shown = core::Settings().Read([](const core::TotalAllData& live) {
        return Shown{live.BasicData.SecurePath, live.ProHeader.ProductName};
    });
    const bool secure = web::secureEntryActive.load();
    if (secure && c.request.path != "/" + shown.securePath) {
        ErrorGet(c, web::kMsgSecureEntry);
        return;
    }
    auto keys = web::CommonPageKeys(c, web::SessionAnswer{}, "loginFlag");
    keys["title"] = "登陆页";
    keys["isLogin"] = false;
    keys["productName"] = shown.productName;
    keys["secureAPIFlag"] = secure;
    keys["errCode"] = web::kCodeSuccess;
    keys["errMsg"] = web::kMsgSuccess;
    c.Html(200, "login.html", keys);
}

void LoginPost(Context& c) {
    if (const auto s = web::GetSession(c); s.signedIn) {
        const auto [page, admin] = core::Settings().Read([&](const core::TotalAllData& live) {
            return std::pair{live.BasicData.LoginPage, web::IsAdministrator(live, s.username)};
        });
        web::ReplySuccess(c, {{"loginPage", page}, {"isAdmin", admin}});
        return;
    }
    std::string name = c.PostForm("username");
    std::string digest = c.PostForm("password");
    const std::string securePath = c.PostForm("securePath");
    if (web::secureEntryActive.load()) {
        const auto stored = core::Settings().Read(
            [](const core::TotalAllData& live) { return live.BasicData.SecurePath; });
        if (securePath != stored) {
            core::qvlog::Warning("sign-in through the wrong secure entry {:?}", securePath);
            web::ReplyJson(c, web::kCodeRefused, web::kMsgSecureEntry);
            return;
        }
    }
    const bool link = name.empty() && digest.empty();
    if (link) {
        name = c.request.Query("user");
        digest = UndoLinkToken(c.request.Query("token"));
    }
    web::DelSession(c);
    AuthOutcome outcome;
    SignIn(c, name, digest, outcome);
    if (outcome.ok()) {
        web::WebdavClients().Erase(name);
        core::userlog::SendUserLog(1, name, "{} login success", name);
    } else {
        // Refusals are folded: a flood writes a few records per address and a count.
        static core::RepeatFold refusals(
            platform::SystemClock(),
            {.window = std::chrono::seconds(60), .perSource = 10, .total = 100, .sources = 4096});
        const auto v = refusals.Admit(c.request.remoteAddr);
        if (v.folded > 0)
            core::userlog::SendUserLog(2, "null", "{} more failed sign-ins from {} addresses",
                                       v.folded, v.foldedSources);
        if (v.write)
            core::userlog::SendUserLog(1, name, "{} login failed({})", name, outcome.message);
    }
    if (link) return;
    const bool admin = web::IsAdministrator(name);
    web::ReplyJson(c, outcome.ok() ? web::kCodeSuccess : web::kCodeFail,
                   outcome.ok() ? std::string(web::kMsgSuccess) : outcome.message,
                   {{"loginPage", core::Settings().Read([](const core::TotalAllData& live) {
                         return live.BasicData.LoginPage;
                     })},
                    {"isAdmin", admin}});
}

void ExitGet(Context& c) {
    SignOut(c);
    // A cached redirect would sign out only once per browser: the next click never comes.
    c.Redirect(302, "/");
    c.reply.SetHeader("Cache-Control", "no-store");
}

void ExitApiGet(Context& c) {
    SignOut(c);
    web::ReplySuccess(c);
}

void CurrentUserGet(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyNoLogin(c);
        return;
    }
    struct Facts {
        bool admin = false, super = false;
        std::string password;
    };
    const auto f = core::Settings().Read([&](const core::TotalAllData& live) {
        Facts out;
        out.admin = web::IsAdministrator(live, s.username);
        out.super = s.username == live.BasicData.Username || s.username == web::kNologinUser;
        for (const auto& u : live.UserInfo)
            if (u.Username == s.username) {
                out.password = u.Password;
                break;
            }
        return out;
    });
    std::string autoUrl;
    if (!f.password.empty() && s.username != web::kNologinUser)
        autoUrl = "/?user=" + web::QueryEscape(s.username) +
                  "&token=" + web::QueryEscape(MakeLinkToken(f.password));
    web::ReplySuccess(c, {{"isAdmin", f.admin},
                          {"isSuperAdmin", f.super},
                          {"username", s.username},
                          {"currentVersion", core::serviceVersion},
                          {"newVersion", web::LatestVersion()},
                          {"autoUrl", autoUrl},
                          {"dir", s.root}});
}

void GetCurrentUser(Context& c) {
    const auto s = web::GetSession(c);
    std::string compo = "nologin";
    if (s.signedIn) compo = web::IsAdministrator(s.username) ? "filemgmt,admin,mount" : "filemgmt";
    if (!web::useStaticFile.load()) compo += ",oldweb";
    auto product = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.ProHeader.ProductName; });
    if (product.empty()) product = "qvhub";
    web::ReplySuccess(c, {{"username", s.signedIn ? s.username : std::string()},
                          {"loadCompo", compo},
                          {"productName", product}});
}

void GetLoginSysInfo(Context& c) {
    // Anyone may ask: the address comes from the cache, never a look-up per request.
    const std::string ipv6 = core::PublicIPv6Cache().Get();
    const auto b = core::Settings().Get(&core::TotalAllData::BasicData);
    const bool found = ipv6 != core::kNoPublicIPv6 && core::IsIPv6(ipv6);
    web::ReplySuccess(
        c, {{"webSwitch", b.WebSwitch},
            {"httpsWebSwitch", b.HttpsWebSwitch},
            {"ipv6HttpUrl", found ? fmt::format("http://[{}]:{}", ipv6, b.WebPort) : ""},
            {"ipv6HttpsUrl", found ? fmt::format("https://[{}]:{}", ipv6, b.HttpsWebPort) : ""},
            {"osType", "linux"},
            {"platform", platform::BuildArch()}});
}

namespace {

const web::HandlerRegistrar loginGet("LoginGet", LoginGet);
const web::HandlerRegistrar loginPost("LoginPost", LoginPost);
const web::HandlerRegistrar exitGet("ExitGet", ExitGet);
const web::HandlerRegistrar exitApiGet("ExitApiGet", ExitApiGet);
const web::HandlerRegistrar currentUserGet("CurrentUserGet", CurrentUserGet);
const web::HandlerRegistrar getCurrentUser("GetCurrentUser", GetCurrentUser);
const web::HandlerRegistrar getLoginSysInfo("GetLoginSysInfo", GetLoginSysInfo);

}  // namespace

}  // namespace qvhub::frame
