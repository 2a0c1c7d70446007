#pragma once

// The operations on port-mapping entries: the client table and the stored MappingData list
// change together under mappingClientsLock. Called by the web handlers and the
// data-centre client; they block (pauses of the relay timings), never on the network
// thread.

#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "relay/mapping_client.h"

namespace qvhub::relay::client {

Answer AddMappingItem(const core::MappingData& m);
Answer UpdateMapping(const core::MappingData& m);
Answer DeleteMapping(const std::string& name);
Answer DelMappingItem(const std::string& name);
// Modes: "init", "single", "update", "all".
Answer StartMappingService(const std::string& name, std::string_view mode);
// Modes: "single", "all" (switch off and store that), "update" (keep switched on).
Answer StopMappingService(const std::string& name, std::string_view mode);
Answer StartAllMapping();
Answer StopAllMapping();
Answer InitAllMapping();
// Starts the switched-on entries that are idle, or whose last login was refused because
// the server's port was still taken.
void PeroidCheckAllMapping();

// The selected-server line of the mapping page: empty without a selection.
std::string MappingServerLine(bool selected, const std::string& name, const std::string& ip,
                              std::int64_t port);

}  // namespace qvhub::relay::client
