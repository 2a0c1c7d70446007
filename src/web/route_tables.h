#pragma once

// The service's route tables as plain data: every page, API and WebDAV route with the name
// of the handler that answers it. The engine binds them by name at start; a subsystem
// module registers its handlers under these names and never edits the tables.

#include <cstdint>
#include <span>
#include <string_view>

namespace qvhub::web {

inline constexpr std::string_view kApiPrefix = "/api/qv/v1";
inline constexpr std::string_view kDavPrefix = "/qvdav";

// A parameter that a thin API entry sets before it calls its page handler. "t" is the
// catch-all route parameter ("/api" asks for the JSON form); any other name replaces the
// request parameter of that name.
struct FixedParam {
    std::string_view name;
    std::string_view value;
};

struct RouteEntry {
    std::string_view method;   // "GET", "POST", "DELETE", or a WebDAV method
    std::string_view path;     // the pattern as registered; a catch-all ends in /*t, /*p, /*path
    std::string_view handler;  // the handler function's name
    std::uint8_t subsystem;    // the subsystem that owns the handler (2 to 9)
    // The operation is for administrators: a stand-in for a missing handler applies the
    // administrator test before anything else. Real handlers still make their own test.
    bool admin_only = false;
    // Thin API entries: the page handler they call and the parameters they set first.
    std::string_view into = {};
    std::span<const FixedParam> params = {};
};

struct ApiGroup {
    std::string_view name;  // the registration function, e.g. "globalAPI"
    std::span<const RouteEntry> routes;
};

// Page routes on the root, one block per owning subsystem, each in registration order (no
// two routes share method and path, so the order across blocks does not affect matching).
// The secure entry route, when a secure path is set at start, is registered right after
// GET /login, to "LoginGet"; it is not a row.
std::span<const RouteEntry> PageRoutes();

// The API routes under kApiPrefix: the eleven groups in registration order, and the same
// routes as one list.
std::span<const ApiGroup> ApiGroups();
std::span<const RouteEntry> ApiRoutes();

// OPTIONS / first, then the WebDAV group: sixteen methods on "/qvdav", then the same
// sixteen on "/qvdav/*path"; all to "WebdavProcess".
std::span<const RouteEntry> DavRoutes();

// The GET routes that change state (restart, upgrade steps, the version check, the backup
// archive): judged like POST for where the request comes from.
std::span<const std::string_view> StateChangingGets();

}  // namespace qvhub::web
