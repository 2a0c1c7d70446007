#pragma once

// The settings part of the start: the configuration waiting for a restore replaces the
// file, the file is read over the built-in defaults, both records are normalised around
// the database load, and the file is written from the live record at the end.

#include <filesystem>
#include <functional>

#include "core/normalise.h"
#include "core/settings_store.h"

namespace qvhub::core {

// confDir holds qvhub.cfg, qvhub.cfg.recover and qvhub-config.db. `defaults` are the
// built-in defaults (MakeBuiltinDefaults). A recovery file that passes the check replaces
// the file and moves the database aside (qvhub-config.db.bak-<time>), so the restored
// configuration fills a new one. beforeSave runs on the normalised live record just
// before the file is written. An error means the service must end with exit
// code 1 (the database cannot be used, or a re-created super administrator cannot be
// stored); its messages have been written already.
Status LoadSettings(SettingsStore& store, const std::filesystem::path& confDir,
                    TotalAllData defaults, const NormaliseContext& cx,
                    const std::function<void(SettingsStore&)>& beforeSave = {});

}  // namespace qvhub::core
