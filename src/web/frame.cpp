#include "web/frame.h"

#include <sys/stat.h>

#include <stdexcept>

#include "core/log.h"
#include "core/service_config.h"
#include "core/values.h"
#include "web/assets.h"
#include "web/cross_site.h"
#include "web/middleware.h"
#include "web/request_rules.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace qvhub::web {

std::atomic<bool> useStaticFile{false};
std::atomic<bool> secureEntryActive{false};
std::atomic<std::int64_t> webHttpPort{8866};
std::atomic<std::int64_t> webHttpsPort{8886};

namespace {

// Written once by InitRouter before any listener opens; read-only afterwards.
std::string sessionUserKey;
std::string secureRouteAtStart;

constexpr std::string_view kStartPage = "static/dist/index.html";

bool IsDirectory(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void EmbeddedStartPage(Context& c) {
    const auto* f = asset::FindStored(kStartPage);
    if (!f) {
        core::qvlog::Error("fs open error:{}",
                           fmt::format("open {}: file does not exist", kStartPage));
        c.String(500, "Internal Server Error1");
        return;
    }
    auto bytes = asset::DecompressAsset(f->gz, f->name);
    if (!bytes) {
        core::qvlog::Error("io ReadAll error:{}", bytes.error());
        c.String(500, "Internal Server Error2");
        return;
    }
    c.Data(200, "text/html; charset=utf-8", std::move(*bytes));
}

Handler StartPage(bool disk, const std::filesystem::path& root) {
    if (!disk) return EmbeddedStartPage;
    auto index = root / "static" / "dist" / "index.html";
    return [index](Context& c) { c.File(index); };
}

}  // namespace

const std::string& SessionUserKey() {
    return sessionUserKey;
}

const std::string& SecureRouteAtStart() {
    return secureRouteAtStart;
}

std::string SecureEntryRoute(std::string_view securePath) {
    if (securePath.empty() || securePath.find_first_of(":*?#") != std::string_view::npos) return {};
    std::string route(1, '/');
    route.append(securePath);
    return route;
}

Result<std::shared_ptr<Engine>> InitRouter(const WebOptions& options, const RouteHooks& hooks) {
    try {
        auto engine = std::make_shared<Engine>();
        engine->Use(RequestLogger());
        engine->Use(Recovery());
        engine->Use(Cors(options.corsOrigins));

        const std::filesystem::path root =
            options.programDir.empty() ? std::filesystem::path(".") : options.programDir;
        auto embedded = EmbeddedStatic("static");
        engine->StaticFS("/favicon", embedded);
        engine->HandleNonBlocking("GET", "/favicon.ico", [](Context& c) {
            c.request.path = "/favicon/favicon.ico";
            c.engine().HandleContext(c);
        });

        const bool disk = IsDirectory(root / "static" / "dist");
        useStaticFile = disk;
        auto templates = LoadTemplate();
        if (!templates) return std::unexpected(templates.error());
        engine->SetTemplates(*templates);
        if (disk) {
            engine->StaticFS("/static", DiskStatic(root / "static"));
            engine->StaticFS("/css", DiskStatic(root / "static" / "dist" / "css"));
            engine->StaticFS("/js", DiskStatic(root / "static" / "dist" / "js"));
            engine->StaticFS("/images", DiskStatic(root / "static" / "dist" / "images"));
        } else {
            engine->StaticFS("/static", embedded);
            engine->StaticFS("/css", embedded);
            engine->StaticFS("/js", embedded);
        }
        engine->HandleNonBlocking("GET", "/", StartPage(disk, root));

        std::string secret = options.sessionSecret;
        if (secret.empty()) secret = core::GetServiceConfig()->sessionSecret;
        if (secret.empty()) return Fail("web: no session signing key");
        CookieOptions cookie;
        cookie.path = "/";
        cookie.maxAge = kSessionMaxAge;
        // Out of page scripts' reach, and not sent along with another site's form posts.
        cookie.httpOnly = true;
        cookie.sameSite = "Lax";
        auto sessions = std::make_shared<SessionStore>(kSessionName, secret, cookie);
        engine->Use(Sessions(sessions));
        engine->SetSessionAttach([sessions](Context& c) { c.AttachSessions(sessions.get()); });
        engine->SetSessionCheck([](Context& c) { return GetSession(c).signedIn; });
        engine->Use(CrossSiteGuard(options.corsOrigins));
        sessionUserKey = "user" + core::GetRandomString(8);

        engine->OPTIONS("/", hooks.webdavProcess ? hooks.webdavProcess
                                                 : Handler([](Context& c) { c.Status(200); }));
        if (hooks.webdavRoutes) hooks.webdavRoutes(*engine);
        if (hooks.pagesUpToLogin) hooks.pagesUpToLogin(*engine);
        if (hooks.loginGet) engine->GET("/login", hooks.loginGet);
        if (hooks.pagesAfterLogin) hooks.pagesAfterLogin(*engine);
        if (hooks.apiRoutes) hooks.apiRoutes(*engine);

        // The secure entry comes last so that it can be refused when its path is taken;
        // its middleware is the same as at its place after GET /login.
        secureEntryActive = false;
        if (!options.securePath.empty()) {
            const auto route = SecureEntryRoute(options.securePath);
            if (route.empty() || !hooks.loginGet || engine->HasRoute("GET", route)) {
                core::qvlog::Error(
                    "secure entry {:?} cannot be a route of its own; sign in at /login",
                    options.securePath);
            } else {
                engine->GET(route, hooks.loginGet);
                secureRouteAtStart = route;
                secureEntryActive = true;
            }
        }

        const bool diskAtEnd = IsDirectory(root / "static" / "dist");
        auto startPage = StartPage(diskAtEnd, root);
        engine->NoRoute(
            [startPage](Context& c) {
                const auto& p = c.request.path;
                if (p.starts_with("/css/") || p.starts_with("/js/")) {
                    c.Status(404);
                    c.reply.written = false;
                    return;
                }
                startPage(c);
            },
            true);
        return engine;
    } catch (const std::exception& e) {
        return Fail("web: route set-up: {}", e.what());
    }
}

}  // namespace qvhub::web
