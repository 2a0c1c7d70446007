// The web handlers of the port forwarder: list, add, update, start, stop and delete.

#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/ports.h"
#include "core/settings_json.h"
#include "core/user_log.h"
#include "proxy/forwarder.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::proxy {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;

// A signed-in administrator, else the refusal is answered.
bool Admit(Context& c, web::SessionAnswer& s) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, web::kMsgNoLoginCn);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyJson(c, web::kCodeFail, web::kMsgNotAdmin);
        return false;
    }
    return true;
}

struct EntryForm {
    std::string name, targetIP, protocol;
    std::uint16_t mappingPort = 0, targetPort = 0;
};

// The fields of add and update, checked in the order the web page expects its answers.
Result<EntryForm> ReadEntryForm(Context& c) {
    EntryForm f;
    f.name = c.PostForm("name");
    f.targetIP = c.PostForm("targetIP");
    const auto mapping = c.PostForm("mappingPort");
    const auto target = c.PostForm("targetPort");
    f.protocol = c.PostForm("protocol");
    if (f.name.empty()) return Fail("name is null");
    if (f.targetIP.empty()) return Fail("targetIP is null");
    if (mapping.empty()) return Fail("strMappingPort is null");
    if (target.empty()) return Fail("strTargetPort is null");
    const auto checkedTarget = core::CheckPortInvaildString(target);
    if (checkedTarget.failed) {
        core::qvlog::Error("{}", checkedTarget.message);
        return Fail("{}", checkedTarget.message);
    }
    f.targetPort = static_cast<std::uint16_t>(checkedTarget.port);
    if (mapping != "0") {
        const auto checkedMapping = core::CheckPortInvaildString(mapping);
        if (checkedMapping.failed) {
            core::qvlog::Error("{}", checkedMapping.message);
            return Fail("{}", checkedMapping.message);
        }
        f.mappingPort = static_cast<std::uint16_t>(checkedMapping.port);
    }
    if (f.protocol.empty()) return Fail("protocol is null");
    return f;
}

void Answer(Context& c, const OpAnswer& a) { web::ReplyJson(c, a.code, a.message); }

void LogChange(const web::SessionAnswer& s, std::string_view verb, const std::string& name,
               const OpAnswer& a) {
    if (a.code == 0)
        core::userlog::SendUserLog(1, s.username, "{} proxy mapping({}) success", verb, name);
    else
        core::userlog::SendUserLog(2, s.username, "{} proxy mapping({}) failed({})", verb, name,
                                   a.message);
}

void ReverseProxyList(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto record = Forwarder().Record();
    web::ReplySuccess(c, Json{{"isLogin", true},
                              {"isAdmin", true},
                              {"loginUsername", s.username},
                              {"isMobile", web::IsMobile(c.request.Header("User-Agent"))},
                              {"data", core::ToJson(record)}});
}

void AddReverseProxy(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto f = ReadEntryForm(c);
    if (!f) return web::ReplyFail(c, f.error().message);
    const auto a =
        Forwarder().AddReverseProxy(f->name, f->mappingPort, f->targetIP, f->targetPort, f->protocol);
    Answer(c, a);
    LogChange(s, "add", f->name, a);
}

void UpdateReverseProxy(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto f = ReadEntryForm(c);
    if (!f) return web::ReplyFail(c, f.error().message);
    // The web page sends the name the entry had, so a rename finds it.
    const auto original = c.PostForm("originalName");
    const auto a = Forwarder().UpdateReverseProxy(original, f->name, f->mappingPort, f->targetIP,
                                                  f->targetPort, f->protocol);
    Answer(c, a);
    LogChange(s, "update", f->name, a);
}

void StartReverseProxy(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, Forwarder().StartReverseProxyService(name));
}

void StopReverseProxy(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, Forwarder().StopReverseProxyService(name));
}

void DeleteReverseProxy(Context& c) {
    web::SessionAnswer s;
    if (!Admit(c, s)) return;
    const auto name = c.PostForm("name");  // passed on also when empty
    const auto a = Forwarder().DeleteReverseProxyService(name);
    Answer(c, a);
    LogChange(s, "delete", name, a);
}

const web::HandlerRegistrar kList("ReverseProxy", ReverseProxyList);
const web::HandlerRegistrar kAdd("AddReverseProxy", AddReverseProxy);
const web::HandlerRegistrar kUpdate("UpdateReverseProxy", UpdateReverseProxy);
const web::HandlerRegistrar kStart("StartReverseProxy", StartReverseProxy);
const web::HandlerRegistrar kStop("StopReverseProxy", StopReverseProxy);
const web::HandlerRegistrar kDelete("DeleteReverseProxy", DeleteReverseProxy);

}  // namespace
}  // namespace qvhub::proxy
