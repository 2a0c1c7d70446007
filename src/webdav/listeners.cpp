#include "webdav/listeners.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/config_file.h"
#include "core/log.h"
#include "core/ports.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "files/webdav_seam.h"
#include "platform/program_dir.h"
#include "web/engine.h"
#include "web/handlers.h"
#include "web/middleware.h"
#include "web/server.h"
#include "webdav/browser_share.h"
#include "webdav/gate.h"

namespace qvhub::webdav {

namespace qvlog = core::qvlog;

namespace {

struct Slot {
    std::unique_ptr<web::Server> server;
    bool running = false;
};

std::mutex davListenerMutex;
Slot httpsSlot;  // under davListenerMutex
Slot httpSlot;   // under davListenerMutex

std::shared_ptr<const web::Engine> DavEngine() {
    static const std::shared_ptr<const web::Engine> engine = [] {
        auto e = std::make_shared<web::Engine>();
        e->Use(web::Recovery());
        auto gate = [](web::Context& c) { ProcessDavHandler(c, false); };
        // A download of a file whose look-up the kernel has cached is served on the
        // network thread; anything that would wait for the disk is handed to a worker.
        // Everything that reads a body or walks folders runs on the workers.
        for (const char* m : {"GET", "HEAD"}) e->HandleNonBlocking(m, "/*path", gate);
        e->NoRoute(gate, false, web::BodyClass::Open, DavAdmission);
        return std::shared_ptr<const web::Engine>(e);
    }();
    return engine;
}

Slot& SlotOf(std::string_view protocol) { return protocol == "https" ? httpsSlot : httpSlot; }

}  // namespace

Status StartWebdavService(std::int64_t port, std::string_view protocol) {
    const bool tls = protocol == "https";
    qvlog::Info("***********Start {} Webdav({})*************", protocol, port);
    web::ListenerOptions lo;
    lo.port = static_cast<std::uint16_t>(port);
    lo.engine = DavEngine();
    if (tls) {
        auto ck = core::GetCertKeyPath();
        if (!ck.status) {
            qvlog::Error("{}, the HTTPS WebDAV listener stays stopped", ck.status.error());
            return std::unexpected(ck.status.error());
        }
        lo.tls = true;
        lo.certFile = ck.cert;
        lo.keyFile = ck.key;
    }
    auto server = std::make_unique<web::Server>();
    auto bound = server->Listen(lo);
    if (!bound) {
        qvlog::Error("dav {} server run error({}):{}", tls ? "https" : "http", port, bound.error());
        return std::unexpected(bound.error());
    }
    server->Start();
    qvlog::Info("Dav Server run {}", port);
    std::unique_ptr<web::Server> old;
    {
        std::lock_guard lock(davListenerMutex);
        Slot& s = SlotOf(protocol);
        old = std::move(s.server);
        s.server = std::move(server);
        s.running = true;
    }
    return {};
}

void StopWebdav(std::string_view mode) {
    std::unique_ptr<web::Server> server;
    {
        std::lock_guard lock(davListenerMutex);
        Slot& s = SlotOf(mode);
        if (!s.running) return;
        qvlog::Info("***********Stop {} Webdav*************", mode);
        server = std::move(s.server);
        s.running = false;
    }
    if (server) server->Stop();
    server.reset();  // joins its threads outside the lock
    qvlog::Info("webdav stop success");
}

bool DavHttpsRunning() {
    std::lock_guard lock(davListenerMutex);
    return httpsSlot.running;
}

bool DavHttpRunning() {
    std::lock_guard lock(davListenerMutex);
    return httpSlot.running;
}

void StartWebdavAll() {
    const auto dav =
        core::Settings().Read([](const core::TotalAllData& live) { return live.DavData; });
    auto one = [](bool on, std::int64_t port, const std::string& protocol) {
        if (!on) return;
        if (core::PortUse(port)) {
            core::userlog::SendUserLog(3, "webdav", "webdav {} Port {} Invalid", protocol, port);
            return;
        }
        (void)StartWebdavService(port, protocol);
    };
    one(dav.Flag, dav.Port, dav.Protocol.empty() ? "https" : dav.Protocol);
    one(dav.Flag2, dav.Port2, dav.Protocol2.empty() ? "http" : dav.Protocol2);
}

namespace {

void InitWebdav(std::stop_token stop) {
    if (auto dir = platform::ProgramPath())
        SetWelcomeLink(core::GetLoadWebConf(dir->parent_path()));
    InitUserDav();
    web::SetProcessDavHandler(ProcessDavHandler, DavAdmission);
    files::SetWebdavStat(StatInDavSpace);
    InstallShareBrowser();
    files::SetDavListeners([] { return files::DavListeners{DavHttpsRunning(), DavHttpRunning()}; });
    StartWebdavAll();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
}

const core::StartStepRegistrar initWebdavStep("InitWebdav", InitWebdav);

}  // namespace

}  // namespace qvhub::webdav
