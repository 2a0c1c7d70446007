#pragma once

// Where a request comes from, as the browser tells it. A request that changes state and
// comes from another site reads as not signed in (GetSession), so the cookie a browser
// sends along for another site's form or link acts for nobody. Requests without any of
// the headers a browser sets (curl, peers, the tray) are not judged.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace qvhub::web {

// The request's Origin, else its Referer, else "Sec-Fetch-Site: cross-site", names another
// place than the request's own Host and none of the allowed origins. "Origin: null" and a
// header that cannot be read count as another site.
bool FromOtherSite(const Request& r, std::span<const std::string> allowedOrigins);

// The method changes state (anything but GET, HEAD and OPTIONS), or the path is one of
// the GET routes that do.
bool ChangesState(std::string_view method, std::string_view path);

// The Host header names this machine: "localhost", a 127.0.0.0/8 address or [::1], with
// or without a port. Loopback trust needs it, so a rebound name cannot borrow it. A
// request without a Host (HTTP/1.0) names nothing a browser could have rebound.
bool LoopbackHost(std::string_view host);

// Marks state-changing requests from another site for GetSession; never ends a request.
Handler CrossSiteGuard(std::vector<std::string> allowedOrigins);
bool MarkedCrossSite(const Context& c);

}  // namespace qvhub::web
