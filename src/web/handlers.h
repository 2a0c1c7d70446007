#pragma once

// Handlers by name. Each module registers the handlers it owns under the names the route
// tables use; the frame binds every table row to the handler of its name at start. A name
// nobody registered is bound to a stand-in that follows the request conventions and
// answers errCode 1 "... is not available yet".

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "web/context.h"
#include "web/engine.h"
#include "web/frame.h"
#include "web/route_tables.h"

namespace qvhub::web {

class HandlerRegistry {
  public:
    // Fails when the name is empty or already taken.
    Status Register(std::string_view name, Handler handler);
    std::optional<Handler> Find(std::string_view name) const;
    // The admission of an Open route's handler (see Admission), under the handler's name.
    Status RegisterAdmission(std::string_view name, Admission admit);
    Admission FindAdmission(std::string_view name) const;

  private:
    mutable std::mutex handlerRegistryMutex_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::map<std::string, Admission, std::less<>> admissions_;
};

// The process-wide registry that InitRouter's binding reads.
HandlerRegistry& GlobalHandlers();

// Registers from a module's own source at namespace scope; a clash is logged.
struct HandlerRegistrar {
    HandlerRegistrar(std::string_view name, Handler handler);
    // With the admission its Open route runs before the body is read.
    HandlerRegistrar(std::string_view name, Handler handler, Admission admit);
};

// The WebDAV server's request handler; webRoute is set for requests through "/qvdav".
// The admission is its sign-in, run before a body is read.
using DavHandler = std::function<void(Context&, bool webRoute)>;
void SetProcessDavHandler(DavHandler handler, Admission admission = {});

// The hand-over of "/qvdav" requests (and OPTIONS /) to the WebDAV server.
void WebdavProcess(Context& c);
// Its admission: what it answers without the WebDAV server, and the server's sign-in.
Handler WebdavAdmission(Context& c);

// The stand-in for a row whose handler is missing. A page row answers the login page
// without sign-in (unless its JSON form is asked for); everything else answers JSON.
Handler SeamHandler(const RouteEntry& row, bool pageRow);
bool IsPageRow(const RouteEntry& row);

// The handler a row is bound to: the registered one, the frame's own, a thin entry's page
// handler with its fixed parameters, or the stand-in.
Handler BindRoute(const HandlerRegistry& registry, const RouteEntry& row);

// Hooks for InitRouter that register every row of the three tables in order.
RouteHooks BindRouteTables(const HandlerRegistry& registry = GlobalHandlers());

}  // namespace qvhub::web
