#pragma once

// The visitor check of share links as the handlers that serve visitors see it. The
// share-link access module installs the check; until it does, every share ID is unknown.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::files {

struct VisitorAdmission {
    std::string owner;
    std::string root;  // the shared root
    std::string path;  // the effective path
    bool edit = false;
    int type = 0;  // 0 local link, else WebDAV
};

enum class VisitorRefusal { NotFound, Stopped, Expired, PasswordNeeded, ReadOnly, OutsideRoot };

struct VisitorRefused {
    VisitorRefusal kind = VisitorRefusal::NotFound;
    std::string message;  // the errMsg to answer (the share login page for PasswordNeeded)
};

using VisitorResult = std::expected<VisitorAdmission, VisitorRefused>;
using VisitorCheck = std::function<VisitorResult(web::Context&, std::string_view shareId,
                                                 std::string_view askedPath, bool writes)>;

// CheckShareVisitor through the installed check.
VisitorResult CheckShareVisitor(web::Context& c, std::string_view shareId,
                                std::string_view askedPath, bool writes);
void SetShareVisitorCheck(VisitorCheck check);

// The errMsg of each refusal kind but NotFound, whose text comes with it.
std::string_view VisitorRefusalText(VisitorRefusal kind);

// The shared-root test: the normalised path equals the normalised root or lies below it.
bool WithinSharedRoot(std::string_view root, std::string_view path);

// The share login page for a visitor whose link asks for a password.
void LoginShareLink(web::Context& c, std::string_view shareId);

}  // namespace qvhub::files
