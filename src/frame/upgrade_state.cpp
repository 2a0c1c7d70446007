#include "frame/upgrade_state.h"

#include <mutex>

namespace qvhub::frame {
namespace {

std::mutex upgradeMessageMutex;
std::string upgradeMessage;  // guarded by upgradeMessageMutex

}  // namespace

std::string UpgradeMessage() {
    std::lock_guard lock(upgradeMessageMutex);
    return upgradeMessage;
}

void SetUpgradeMessage(std::string text) {
    std::lock_guard lock(upgradeMessageMutex);
    upgradeMessage = std::move(text);
}

std::string UpgradeMessageForPage() {
    std::lock_guard lock(upgradeMessageMutex);
    if (upgradeMessage.empty()) upgradeMessage = kUpgradeIdle;
    return upgradeMessage;
}

}  // namespace qvhub::frame
