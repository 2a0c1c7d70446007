#pragma once

// Sign-in with lock-out, the sign-in link, the secure entry and sign-out, and the two
// answers on who is signed in.

#include "web/context.h"

namespace qvhub::frame {

// The login page, the secure-entry refusal, or (signed in) sign-out and a redirect to "/".
// Page handlers call it for a page request without sign-in.
void LoginGet(web::Context& c);
// Form sign-in (answers JSON) or, with empty form fields, the link sign-in from the query
// "user" and "token" (answers nothing, so a page handler can go on).
void LoginPost(web::Context& c);
void ExitGet(web::Context& c);
void ExitApiGet(web::Context& c);
void CurrentUserGet(web::Context& c);
void GetCurrentUser(web::Context& c);
// What the sign-in page shows before sign-in: the web switches and the IPv6 addresses.
void GetLoginSysInfo(web::Context& c);

}  // namespace qvhub::frame
