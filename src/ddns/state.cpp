#include "ddns/state.h"

#include "core/address_lookup.h"

namespace qvhub::ddns {

DdnsState::DdnsState()
    : externalIP_(core::kNoPublicIPv4), externalIPV6_(core::kNoPublicIPv6) {
    for (auto& c : refreshCount_) c = kForcePass;
    for (auto& c : changed_) c = false;
}

std::string DdnsState::ExternalIP() const {
    std::lock_guard lock(externalIPMutex_);
    return externalIP_;
}

std::string DdnsState::ExternalIPV6() const {
    std::lock_guard lock(externalIPMutex_);
    return externalIPV6_;
}

void DdnsState::SetExternalIP(std::string ip) {
    std::lock_guard lock(externalIPMutex_);
    externalIP_ = std::move(ip);
}

void DdnsState::SetExternalIPV6(std::string ip) {
    std::lock_guard lock(externalIPMutex_);
    externalIPV6_ = std::move(ip);
}

void DdnsState::ForceAllPasses() {
    for (auto& c : refreshCount_) c = kForcePass;
}

void DdnsState::SetAllChanged() {
    for (auto p : {kPubyun, kNameYun, kTencentcloud, kCloudflare}) changed_[p] = true;
}

DdnsState& State() {
    static DdnsState state;
    return state;
}

}  // namespace qvhub::ddns
