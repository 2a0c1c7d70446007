#include "core/settings_store.h"

namespace qvhub::core {

SettingsStore& Settings() {
    static SettingsStore store;
    return store;
}

}  // namespace qvhub::core
