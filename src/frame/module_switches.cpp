#include "frame/module_switches.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/user_log.h"
#include "frame/admin_gate.h"
#include "web/handlers.h"

namespace qvhub::frame {
namespace {

using core::ModuleUnload;

constexpr std::array<std::pair<std::string_view, ModuleSwitch>, 7> kModules = {{
    {"portMapping", &ModuleUnload::PortMapping},
    {"p2pMapping", &ModuleUnload::P2PMapping},
    {"webdav", &ModuleUnload::Webdav},
    {"localFile", &ModuleUnload::LocalFile},
    {"proxy", &ModuleUnload::Proxy},
    {"fileSync", &ModuleUnload::FileSync},
    {"dnsService", &ModuleUnload::DNSService},
}};

}  // namespace

ModuleSwitch ModuleField(std::string_view module) {
    for (const auto& [name, field] : kModules)
        if (name == module) return field;
    return nullptr;
}

std::optional<std::string> HideRefusal(const core::TotalAllData& live, std::string_view module) {
    if (module == "portMapping") {
        if (!live.SelectServer.IP.empty()) return "请先取消选择服务器";
        if (live.LocalServer.Switch) return "请先关闭服务器";
    } else if (module == "p2pMapping") {
        std::string on;
        for (std::size_t i = 0; i < live.P2PClient.size(); ++i)
            if (live.P2PClient[i].ClientStatus) on += fmt::format(" {}", i + 1);
        if (!on.empty()) return "请先关闭P2P客户端" + on;
        if (live.P2PServer.ServerStatus) return "请先关闭P2P服务器";
    } else if (module == "webdav") {
        if (live.DavData.Flag) return "请先关闭Webdav文件管理服务";
    } else if (module == "localFile") {
        if (live.BasicData.FileSwitch) return "请先关闭web文件服务";
        if (live.BasicData.WebdavSwitch) return "请先关闭webdav文件服务";
    } else if (module == "proxy") {
        if (live.Socks5Data.Switch) return "请先关闭socks代理服务";
        if (live.ProxyData.Switch) return "请先关闭https代理服务";
    } else if (module == "fileSync") {
        if (live.GSyncConfig.Switch) return "请先关闭文件同步服务";
    } else if (module == "dnsService") {
        if (live.DNSConfig.Switch) return "请先关闭DDNS服务";
    }
    return std::nullopt;
}

void UpdateModuleUnloadStatus(web::Context& c) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    const auto module = c.PostForm("module");
    const auto status = c.PostForm("status");
    const bool hide = status == "off";
    const auto field = ModuleField(module);
    // The test of the switches and the change are one unit, so a service switched on
    // meanwhile cannot slip past.
    std::optional<std::string> refusal;
    auto s =
        core::Settings().Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> Status {
            if (hide && field) refusal = HideRefusal(live, module);
            if (refusal || !field) return {};
            auto& target = live.ModuleUnload;
            if (target.*field == hide) return {};
            const auto before = target;
            target.*field = hide;
            auto saved = db.UpdateDBByOne(target);
            if (!saved) target = before;
            return saved;
        });
    if (refusal) {
        web::ReplyFail(c, *refusal);
        return;
    }
    if (!field) {
        web::ReplyFail(c,
                       fmt::format("update Module({}) Unload Status({}) failed", module, status));
        return;
    }
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    web::ReplySuccess(c);
    core::userlog::SendUserLog(1, session->username, "update Module({}) Unload Status({}) success",
                               module, status);
}

namespace {
const web::HandlerRegistrar registrar("UpdateModuleUnloadStatus", UpdateModuleUnloadStatus);
}  // namespace

}  // namespace qvhub::frame
