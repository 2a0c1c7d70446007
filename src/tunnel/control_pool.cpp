#include "tunnel/control_pool.h"

#include <algorithm>

namespace qvhub::tunnel {

std::string ControlKey(const std::string& controlToken, const std::string& bindUsername) {
    return controlToken + "@#@" + bindUsername;
}

std::string MaskedControlKey(const std::string& controlToken, const std::string& bindUsername) {
    return ControlKey(std::string(controlToken.size(), '*'), bindUsername);
}

ControlPoolTable::Added ControlPoolTable::AddClient(const std::string& key, ControlPoolRecord record,
                                                    std::int64_t now) {
    std::lock_guard lock(localControlPoolMutex_);
    lastLive_[key] = now;
    if (pool_.contains(key)) return Added::Kept;
    if (pool_.size() >= cap_) {
        lastLive_.erase(key);
        return Added::Full;
    }
    pool_.emplace(key, std::move(record));
    return Added::Created;
}

ControlPoolTable::Entry ControlPoolTable::Update(const std::string& key, const ControlInfo& info) {
    std::lock_guard lock(localControlPoolMutex_);
    auto it = pool_.find(key);
    if (it == pool_.end()) return Entry::NoRecord;
    auto& infos = it->second.Infos;
    if (std::any_of(infos.begin(), infos.end(), [&](const auto& i) { return i.SameMapping(info); }))
        return Entry::Exists;
    infos.push_back(info);
    return Entry::Added;
}

std::size_t ControlPoolTable::Remove(const std::string& key, const ControlInfo& info) {
    std::lock_guard lock(localControlPoolMutex_);
    auto it = pool_.find(key);
    if (it == pool_.end()) return 0;
    return std::erase_if(it->second.Infos, [&](const auto& i) { return i.SameMapping(info); });
}

std::size_t ControlPoolTable::Sweep(std::int64_t now, const std::set<std::string>& liveKeys) {
    std::lock_guard lock(localControlPoolMutex_);
    for (const auto& k : liveKeys) lastLive_[k] = now;
    std::size_t gone = 0;
    for (auto it = pool_.begin(); it != pool_.end();) {
        const auto seen = lastLive_.find(it->first);
        if (seen == lastLive_.end() || now - seen->second >= kIdleSeconds) {
            lastLive_.erase(it->first);
            it = pool_.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    return gone;
}

void ControlPoolTable::Clear() {
    std::lock_guard lock(localControlPoolMutex_);
    pool_.clear();
    lastLive_.clear();
}

std::size_t ControlPoolTable::Size() const {
    std::lock_guard lock(localControlPoolMutex_);
    return pool_.size();
}

nlohmann::ordered_json ControlPoolTable::ToJson() const {
    std::lock_guard lock(localControlPoolMutex_);
    nlohmann::ordered_json pool = nlohmann::ordered_json::object();
    for (const auto& [key, r] : pool_) {
        nlohmann::ordered_json infos = nlohmann::ordered_json::array();
        for (const auto& i : r.Infos)
            infos.push_back({{"ControlToken", std::string(i.ControlToken.size(), '*')},
                             {"BindUsername", i.BindUsername},
                             {"LocalConn", i.LocalConn},
                             {"ListenPort", i.ListenPort},
                             {"ConnectIP", i.ConnectIP},
                             {"ConnectPort", i.ConnectPort},
                             {"Protocol", i.Protocol},
                             {"CreateTime", i.CreateTime}});
        // Masked keys of equal length and name would meet: later ones get a number.
        auto shown = MaskedControlKey(r.ControlToken, r.BindUsername);
        for (int n = 2; pool.contains(shown); ++n)
            shown = MaskedControlKey(r.ControlToken, r.BindUsername) + "#" + std::to_string(n);
        pool[shown] = {
            {"ControlToken", std::string(r.ControlToken.size(), '*')},
            {"BindUsername", r.BindUsername},
            {"LocalConn", r.LocalConn},
            {"OSType", r.OSType},
            {"ARCH", r.ARCH},
            {"Platform", r.Platform},
            {"KernelArch", r.KernelArch},
            {"Version", r.Version},
            {"CreateTime", r.CreateTime},
            {"ExternalIP", r.ExternalIP},
            {"ControlInfo", infos}};
    }
    return {{"ControlPool", pool}, {"Mutex", nlohmann::ordered_json::object()}};
}

void ControlPoolTable::SetExternalIP(std::string ip) {
    std::lock_guard lock(localControlPoolMutex_);
    externalIp_ = std::move(ip);
}

std::string ControlPoolTable::ExternalIP() const {
    std::lock_guard lock(localControlPoolMutex_);
    return externalIp_;
}

}  // namespace qvhub::tunnel
