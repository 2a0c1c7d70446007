#include "core/settings_load.h"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

// A free name "<db>.bak-YYYYmmdd-HHMMSS" (with "-1", "-2" ... on a clash) beside the
// database, so a restore never overwrites an earlier backup.
fs::path BackupName(const fs::path& db) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = db.string() + ".bak-" + stamp;
    fs::path name = base;
    std::error_code ec;
    for (int n = 1; fs::exists(name, ec); ++n)
        name = fmt::format("{}-{}", base, n);
    return name;
}

// The restored configuration only takes effect when the database it would otherwise lose
// to is out of the way: the database (with a journal it may have) is moved aside first,
// and put back when the file cannot be replaced. A database that cannot be moved leaves
// the recovery file waiting for the next start.
void ApplyRecovery(const fs::path& recover, const fs::path& cfg, const fs::path& db) {
    std::error_code ec;
    fs::path moved;
    const fs::path journal = db.string() + "-journal";
    if (fs::exists(db, ec)) {
        moved = BackupName(db);
        fs::rename(db, moved, ec);
        if (ec) {
            qvlog::Error("rename error:{}", ec.message());
            return;
        }
        if (fs::exists(journal, ec)) fs::rename(journal, moved.string() + "-journal", ec);
        qvlog::Info("move {} to {} for the restored configuration", db.string(), moved.string());
    }
    fs::rename(recover, cfg, ec);
    if (ec) {
        qvlog::Error("rename error:{}", ec.message());
        if (!moved.empty()) {
            std::error_code back;
            fs::rename(moved, db, back);
            if (fs::exists(moved.string() + "-journal", back))
                fs::rename(moved.string() + "-journal", journal, back);
        }
        return;
    }
    qvlog::Info("recover config:{} file success", recover.string());
}

}  // namespace

Status LoadSettings(SettingsStore& store, const std::filesystem::path& confDir,
                    TotalAllData defaults, const NormaliseContext& cx,
                    const std::function<void(SettingsStore&)>& beforeSave) {
    const auto cfg = confDir / "qvhub.cfg";
    const auto recover = confDir / "qvhub.cfg.recover";
    const auto db = confDir / "qvhub-config.db";
    SetConfigFilePath(cfg);

    std::error_code ec;
    if (std::filesystem::is_regular_file(recover, ec)) {
        if (CheckConfig(recover))
            ApplyRecovery(recover, cfg, db);
        else
            qvlog::Error("check {} error", recover.string());
    }

    ReadConfig(defaults);
    if (auto s = InitLoadConfig(defaults, nullptr, cx); !s) return s;
    if (auto s = store.Load(db, defaults); !s) return s;
    auto s = store.Transact(
        [&](TotalAllData& live, SettingsDb& sdb) { return InitLoadConfig(live, &sdb, cx); });
    if (!s) return s;
    store.Mutate([](TotalAllData& live) {
        if (live.ProHeader.ProductName.empty()) live.ProHeader.ProductName = "qvhub";
    });
    if (beforeSave) beforeSave(store);
    store.SaveConfig();
    return {};
}

}  // namespace qvhub::core
