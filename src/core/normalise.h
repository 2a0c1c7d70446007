#pragma once

// Brings a settings record into the form the services expect (older layouts converted,
// missing or out-of-range values repaired, per-start secrets renewed, the super
// administrator made sure of) and sets the process-wide values derived from it. Runs
// twice at start: on the defaults after the configuration file was read (no database),
// then on the live record after the database was loaded (with the database).

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/settings_db.h"

namespace qvhub::core {

struct NormaliseContext {
    std::filesystem::path confDir;     // the temporary storage defaults to ../tmpStorage
    std::string adminPasswordDigest;   // for a re-created super administrator
    std::string dataServerAddr;        // the data centre's address found at this start
    std::string formerDataServerAddr;  // an address of older versions, replaced by it
    std::string p2pServerAddr;         // rendezvous server of new P2P slots ("addr:port")
    std::string managementHost;        // server of the local tunnel
    std::int64_t nowUnix = 0;
    // The disk-space text of a granted directory; empty text when not set.
    std::function<std::string(const std::string&)> dirSize;
    // Applies the log settings to the service log; nothing when not set.
    std::function<void(const LogData&)> applyLog;
};

// Normalises `s` in place. With a database (the live pass), a stale super administrator
// is deleted from it and a re-created one is stored; an error then means the re-created
// account could not be stored and the service must end with exit code 1. Without one,
// the database is left alone, so a first fill still sees a missing file.
Status InitLoadConfig(TotalAllData& s, SettingsDb* db, const NormaliseContext& cx);

// The directory grants built from a legacy "a|b|c" (or single-directory) text.
List<DirentPermisson> ConvertLegacyDirs(const std::string& text, bool readOnly, bool noDelete,
                                        bool withFileName, const NormaliseContext& cx);

// --- Process-wide values derived from the settings --------------------------------

// Number of P2P client slots (initially 5).
int P2PSlotCount();

// Ports the mapping server may hand out, and its cursor for automatic ports; the table
// and the cursor are guarded together by `mappingPortMutex`.
struct MappingPorts {
    std::bitset<65536> allowed;
    std::int64_t next = 1;
};

// The table for a text of ports and "a-b" ranges joined by ","; bad items are ignored.
std::bitset<65536> ParsePortTable(std::string_view text);

// Rebuilds the process-wide table from the text in one step.
void ParseMappingPort(std::string_view text);
void SetNextMappingPort(std::int64_t port);
MappingPorts GetMappingPorts();
// Runs f(MappingPorts&) with the table and cursor held exclusively.
void WithMappingPorts(const std::function<void(MappingPorts&)>& f);

// The password of the internal WebDAV account "nologin", new at every normalisation.
std::string NologinDavPassword();

}  // namespace qvhub::core
