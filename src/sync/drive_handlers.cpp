// The network-drive requests: list, add, update, delete, start and stop, administrators
// only.

#include <string>

#include "core/processes.h"
#include "core/settings_json.h"
#include "platform/host_info.h"
#include "sync/network_drives.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::sync {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;

// A signed-in administrator, else the refusal is answered.
bool Admit(Context& c, web::SessionAnswer& s) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyNoLogin(c);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return false;
    }
    return true;
}

void Answer(Context& c, const DriveAnswer& a) {
    web::ReplyJson(c, a.code, a.message);
}

struct DriveForm {
    std::string name, mountName, mountPoint, remoteAddr, remoteUsername, remotePassword,
        mountVender, mountMode;
};

// The fields of add and update in the order their refusals are answered; nothing that
// would reach the ini file or a program's arguments passes unchecked.
Result<DriveForm> ReadDriveForm(Context& c, bool adding) {
    DriveForm f;
    f.name = c.PostForm("name");
    if (f.name.empty()) return Fail("name is null");
    if (adding)
        if (auto why = CheckDriveName(f.name); !why.empty()) return Fail("{}", why);
    f.mountName = c.PostForm("mountName");
    f.mountPoint = c.PostForm("mountPoint");
    if (f.mountPoint.empty()) return Fail("mountPoint is null");
    if (f.mountPoint.size() == 1) f.mountPoint += ':';
    f.remoteAddr = c.PostForm("remoteAddr");
    if (f.remoteAddr.empty()) return Fail("remoteAddr is null");
    f.remoteUsername = c.PostForm("remoteUsername");
    if (f.remoteUsername.empty()) return Fail("remoteUsername is null");
    f.remotePassword = c.PostForm("remotePassword");
    if (adding && f.remotePassword.empty()) return Fail("remotePassword is null");
    f.mountVender = c.PostForm("mountVender");
    if (f.mountVender.empty()) return Fail("mountVender is null");
    f.mountMode = c.PostForm("mountMode");
    if (f.mountMode.empty()) return Fail("mountMode is null");
    core::WCConfig d;
    d.Name = adding ? f.name : "name";  // an update's name only selects a drive
    d.MountName = f.mountName;
    d.MountPoint = f.mountPoint;
    d.RemoteAddr = f.remoteAddr;
    d.RemoteUsername = f.remoteUsername;
    d.MountVender = f.mountVender;
    d.MountMode = f.mountMode;
    if (auto why = CheckDriveValues(d, f.remotePassword, true); !why.empty())
        return Fail("{}", why);
    return f;
}

void GetWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto list = Drives().List();
    web::ReplySuccess(c, Json{{"data", core::ToJson(list)},
                              {"osType", "linux"},
                              {"platform", std::string(platform::BuildArch())},
                              {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
                              {"isLogin", true},
                              {"loginUsername", s.username},
                              {"isExeAdmin", core::CheckOsIsAdmin()}});
}

void AddWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto f = ReadDriveForm(c, true);
    if (!f) return web::ReplyFail(c, f.error().message);
    Answer(c, Drives().AddWebdavClient(f->name, f->mountName, f->mountPoint, f->remoteAddr,
                                       f->remoteUsername, f->remotePassword, f->mountVender,
                                       f->mountMode));
}

void UpdateWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto f = ReadDriveForm(c, false);
    if (!f) return web::ReplyFail(c, f.error().message);
    Answer(c, Drives().UpdateWebdavClient(f->name, f->mountName, f->mountPoint, f->remoteAddr,
                                          f->remoteUsername, f->remotePassword, f->mountVender,
                                          f->mountMode));
}

void DeleteWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.request.Query("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, Drives().DeleteWebdavClient(name));
}

void StartWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, Drives().StartWebdavClient(name));
}

void StopWebdavClient(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, Drives().StopWebdavClient(name));
}

const web::HandlerRegistrar kList("GetWebdavClient", GetWebdavClient);
const web::HandlerRegistrar kAdd("AddWebdavClient", AddWebdavClient);
const web::HandlerRegistrar kUpdate("UpdateWebdavClient", UpdateWebdavClient);
const web::HandlerRegistrar kDelete("DeleteWebdavClient", DeleteWebdavClient);
const web::HandlerRegistrar kStart("StartWebdavClient", StartWebdavClient);
const web::HandlerRegistrar kStop("StopWebdavClient", StopWebdavClient);

}  // namespace
}  // namespace qvhub::sync
