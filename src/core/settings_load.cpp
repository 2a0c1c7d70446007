#include "core/settings_load.h"

#include <system_error>

namespace qvhub::core {

Status LoadSettings(SettingsStore& store, const std::filesystem::path& confDir,
                    TotalAllData defaults, const NormaliseContext& cx) {
    const auto cfg = confDir / "qvhub.cfg";
    const auto recover = confDir / "qvhub.cfg.recover";
    SetConfigFilePath(cfg);

    std::error_code ec;
    if (std::filesystem::is_regular_file(recover, ec)) {
        if (CheckConfig(recover)) {
            std::filesystem::rename(recover, cfg, ec);
            if (ec)
                qvlog::Error("rename error:{}", ec.message());
            else
                qvlog::Info("recover config:{} file success", recover.string());
        } else {
            qvlog::Error("check {} error", recover.string());
        }
    }

    ReadConfig(defaults);
    if (auto s = InitLoadConfig(defaults, nullptr, cx); !s) return s;
    if (auto s = store.Load(confDir / "qvhub-config.db", defaults); !s) return s;
    auto s = store.Transact(
        [&](TotalAllData& live, SettingsDb& db) { return InitLoadConfig(live, &db, cx); });
    if (!s) return s;
    store.Mutate([](TotalAllData& live) {
        if (live.ProHeader.ProductName.empty()) live.ProHeader.ProductName = "qvhub";
    });
    store.SaveConfig();
    return {};
}

}  // namespace qvhub::core
