#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "web/engine.h"

// The route set-up of the web frame: middleware order, static files on disk or from the
// embedded store, page templates, cookie sessions, the secure entry, OPTIONS / and the
// fallback. Modules hand in their routes through RouteHooks.
namespace qvhub::web {

// What the set-up takes from the settings, as plain values.
struct WebOptions {
    std::filesystem::path programDir;  // empty: the working directory (".")
    std::string securePath;            // BasicData.SecurePath
    std::vector<std::string> corsOrigins;
    std::string sessionSecret;  // empty: the deployment settings' "sessionSecret"
};

// Registration points, each called at its place in the order of the set-up; every one
// may be empty. Routes registered here run with the session middleware.
struct RouteHooks {
    Handler webdavProcess;  // OPTIONS / goes here; empty: an empty 200
    std::function<void(Engine&)> webdavRoutes;
    std::function<void(Engine&)> pagesUpToLogin;  // page routes up to POST /login
    Handler loginGet;                             // GET /login and the secure entry
    std::function<void(Engine&)> pagesAfterLogin;
    std::function<void(Engine&)> apiRoutes;
};

inline constexpr const char* kSessionName = "mySession";
inline constexpr int kSessionMaxAge = 21600;

// Set by InitRouter; read by the frame's handlers.
extern std::atomic<bool> useStaticFile;
extern std::atomic<bool> secureEntryActive;  // also changed by the web access settings
// The web ports the listeners were started with; read by handlers that build links.
extern std::atomic<std::int64_t> webHttpPort;   // 8866 until the web start sets it
extern std::atomic<std::int64_t> webHttpsPort;  // 8886 until the web start sets it
// "user" followed by 8 random characters, new at every start.
const std::string& SessionUserKey();

// Builds the engine once per start. Fails only when the page templates do not load.
Result<std::shared_ptr<Engine>> InitRouter(const WebOptions& options, const RouteHooks& hooks);

// The secure path as a route path ("/myentry"); empty when it cannot be a route of its own
// (empty, or holding ':', '*', '?' or '#').
std::string SecureEntryRoute(std::string_view securePath);
// The secure entry route InitRouter registered; empty when none.
const std::string& SecureRouteAtStart();

}  // namespace qvhub::web
