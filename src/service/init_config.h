#pragma once

// The settings part of the service's start, composed of the core's pieces and the
// network-drive ini file.

#include <filesystem>

#include "core/settings_store.h"

namespace qvhub::service {

// Loads and normalises the settings into core::Settings() and sets the start values
// (core/start_values.h). The look-ups of the product's servers and of the public address
// run side by side before anything is normalised. An error means the service must end
// with exit code 1; its messages have been written already.
Status InitConfig(const std::filesystem::path& programDir);

// Rebuilds conf/qvmount.ini from the live network drives, filling their empty mount
// defaults in memory.
void LoadMountConfig(core::SettingsStore& store);
void LoadMountConfig();

}  // namespace qvhub::service
