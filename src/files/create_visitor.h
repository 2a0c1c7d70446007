#pragma once

// A share visitor of the two create handlers: no session, a share ID in the query, and
// the owner's rights inside the shared folder when the link allows changes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/path_gate.h"
#include "web/context.h"

namespace qvhub::files {

struct CreateVisitor {
    std::string owner;
    // The owner's path gate on the visitor's effective path, held to the shared root.
    std::function<GateResult(std::string_view operation)> gate;
};

// Admits the visitor of a create request ("create folder" or "create file" as what):
// a refusal is answered (with its user-log entry) and gives nullopt.
std::optional<CreateVisitor> AdmitCreateVisitor(web::Context& c, std::string_view what);

}  // namespace qvhub::files
