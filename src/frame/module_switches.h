#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "web/context.h"

namespace qvhub::frame {

using ModuleSwitch = bool core::ModuleUnload::*;

// The field of a module's switch; nullptr for a name that is no module.
ModuleSwitch ModuleField(std::string_view module);

// Why a module cannot be hidden now (its services are switched on in the stored
// settings), or nothing.
std::optional<std::string> HideRefusal(const core::TotalAllData& live, std::string_view module);

void UpdateModuleUnloadStatus(web::Context& c);

}  // namespace qvhub::frame
