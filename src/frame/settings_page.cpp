#include "frame/settings_page.h"

#include <array>
#include <string>
#include <string_view>

#include "core/normalise.h"
#include "core/settings_defaults.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "frame/sign_in.h"
#include "web/form.h"
#include "web/frame.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::frame {
namespace {

// The local tunnel's port of this installation, as the data centre reaches it.
constexpr int kDefaultLocalTunnelPort = 9960;

std::string AutoUrl(const core::TotalAllData& live, std::string_view username) {
    for (const auto& u : live.UserInfo) {
        if (u.Username != username) continue;
        if (u.Password.empty()) return "";
        return "/?user=" + web::QueryEscape(u.Username) +
               "&token=" + web::QueryEscape(MakeLinkToken(u.Password));
    }
    return "";
}

void RefuseNonAdmin(web::Context& c, bool json) {
    if (!json)
        if (auto userList = web::GlobalHandlers().Find("UserList")) {
            (*userList)(c);
            return;
        }
    // Code 1 here, unlike the change handlers.
    web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
}

}  // namespace

void SettingGet(web::Context& c) {
    const bool json = web::WantsJson(c);
    const auto session = web::GetSession(c);
    if (!session.signedIn) {
        if (json)
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return;
    }
    if (!web::IsAdministrator(session.username)) {
        RefuseNonAdmin(c, json);
        return;
    }

    const bool mobile = web::IsMobile(c.request.Header("User-Agent"));
    core::Json k;
    core::Settings().Read([&](const core::TotalAllData& live) {
        const auto& b = live.BasicData;
        k["isLogin"] = true;
        k["isAdmin"] = true;
        k["loginUsername"] = session.username;
        k["isMobile"] = mobile;
        k["settingFlag"] = true;
        k["curWebport"] = web::webHttpPort.load();
        k["isHttps"] = b.WebProtocol == "https";
        k["webport"] = b.WebPort;
        k["webSwitch"] = b.WebSwitch;
        k["httpsWebPort"] = b.HttpsWebPort;
        k["httpsWebSwitch"] = b.HttpsWebSwitch;
        k["onlineEdit"] = b.OnlineEdit;
        k["officeAccessIP"] = b.OfficeAccessIP;
        k["officeUrl"] = b.OfficeUrl;
        k["officeWrite"] = b.OfficeWrite;
        k["officeRead"] = b.OfficeRead;
        k["username"] = b.Username;
        k["DCServerIP"] = b.DCIpAddr;
        if (json) k["DCPeerPort"] = kDefaultLocalTunnelPort;
        k["DCServerPort"] = b.DCPort;
        k["DCServerToken"] = b.DCToken;
        k["loAuthLogin"] = b.LoAuthLogin;
        k["shareLinkUrl"] = b.ShareLinkUrl;
        k["tmpStorage"] = b.TmpStorage;
        k["tmpStorageTime"] = b.TmpStorageTime;
        k["recycleFlag"] = b.RecycleFlag;
        k["currentP2PClientNum"] = core::P2PSlotCount();
        k["maxP2PClientNum"] = b.MaxP2PClientNum;
        k["BRServer"] = core::ToJson(live.BRServer);
        if (json) k["LocalTunnelServer"] = live.LocalTunnelServer.ListenPort;
        k["logData"] = core::ToJson(live.LogData);
        k["BRServerStatus"] = web::brServerRunning.load();
        k["selectSrvStatus"] = live.SelectServer.IsClose;
        k["ServerConfig"] = core::ToJson(live.ServerConfig);
        k["flagVersion"] = web::newVersionAvailable.load();
        k["autoUrl"] = AutoUrl(live, session.username);
        if (!json) {
            k["p2pServer"] = core::ToJson(live.P2PServer);
            k["P2PClientCount"] = live.P2PClient.size();
            k["P2PMappings"] = core::ToJson(live.P2PClient);
            k["moduleUnload"] = core::ToJson(live.ModuleUnload);
            k["background"] = core::ToJson(b.Background);
            core::Json presets = core::Json::array();
            for (const auto& preset : core::BackgroundPresets())
                presets.push_back(core::ToJson(preset));
            k["backgroundList"] = std::move(presets);
        }
        k["securePath"] = b.SecurePath;
        if (json) k["loginPage"] = b.LoginPage;
        if (!json) k["lockConfigFile"] = b.LockConfigFile;
        return 0;
    });
    k["errCode"] = web::kCodeSuccess;
    k["errMsg"] = web::kMsgSuccess;
    if (json)
        c.Json(200, k);
    else
        c.Html(200, "setting.html", k);
}

namespace {
const web::HandlerRegistrar settingGet("SettingGet", SettingGet);
}  // namespace

}  // namespace qvhub::frame
