#pragma once

// The web server's start: the HTTP port checks of a start, then the HTTP and HTTPS
// listeners serving the one request engine.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/settings_record.h"

namespace qvhub::service {

struct WebPortCheck {
    bool changed = false;  // WebPort changed: save BasicData before the listeners start
    bool exit = false;     // save BasicData as it stands and end with exit code 1
};

// Validates basic.WebPort and tests it with portUse: a first start moves up to the next
// free port, a later start with the port taken refuses (with its user-log entry).
WebPortCheck CheckWebPort(core::BasicData& basic, bool firstStart,
                          const std::function<bool(std::int64_t)>& portUse);

// Builds the engine, checks the HTTP port, records the ports served and opens the
// listeners whose switches are on. Ends the process with exit code 1 when the port is
// unusable, HTTPS lacks its certificate files, or a listener fails or stops with an error.
void StartWebServer(const std::filesystem::path& programDir);

}  // namespace qvhub::service
