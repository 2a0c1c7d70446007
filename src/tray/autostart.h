#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace qvhub::tray {

// Autostart at logon: the desktop file "autostart/qvhub.desktop" under $XDG_CONFIG_HOME
// (~/.config when unset). It counts as set only when its Exec names `program` exactly.
std::filesystem::path AutostartFile();

Result<bool> IsAppInStartup(const std::filesystem::path& program);
// Writes the file with Exec `program` and Path its directory, so an autostarted tray
// writes its log beside the program.
Status AddStartup(const std::filesystem::path& program);
// Removes the file when it is ours; another program's file is left alone.
Status RemoveStartup(const std::filesystem::path& program);

// Exec's value as a desktop file holds it, and the program it names.
std::string QuoteExec(const std::string& path);
std::string UnquoteExec(const std::string& value);

}  // namespace qvhub::tray
