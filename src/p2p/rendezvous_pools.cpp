#include "p2p/rendezvous_pools.h"

#include <algorithm>

namespace qvhub::p2p {

EnterResult RendezvousPools::Enter(Device d) {
    auto it = pools_.find(d.Token);
    if (it == pools_.end()) {
        if (pools_.size() >= maxTokens_) return {Entered::Full, std::nullopt};
        pools_[d.Token].push_back(std::move(d));
        return {Entered::First, std::nullopt};
    }
    auto& list = it->second;
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Device& e) { return e.Address == d.Address; });
    if (same != list.end()) {
        EnterResult r{list.size() == 2 ? Entered::Paired : Entered::Replaced, same->conn};
        *same = std::move(d);
        return r;
    }
    if (list.size() >= 2) return {Entered::Refused, std::nullopt};
    list.push_back(std::move(d));
    return {Entered::Paired, std::nullopt};
}

std::optional<std::pair<Device, Device>> RendezvousPools::Pair(const std::string& token,
                                                               std::uint64_t secondConn) const {
    auto it = pools_.find(token);
    if (it == pools_.end()) return std::nullopt;
    const auto& list = it->second;
    auto second = std::find_if(list.begin(), list.end(),
                               [&](const Device& e) { return e.conn == secondConn; });
    if (second == list.end()) return std::nullopt;
    auto first = std::find_if(list.begin(), list.end(),
                              [&](const Device& e) { return e.Address != second->Address; });
    if (first == list.end()) return std::nullopt;
    return std::pair(*first, *second);
}

std::optional<std::size_t> RendezvousPools::Remove(const std::string& token, std::uint64_t conn) {
    auto it = pools_.find(token);
    if (it == pools_.end()) return std::nullopt;
    auto& list = it->second;
    auto e = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.conn == conn; });
    if (e == list.end()) return std::nullopt;
    list.erase(e);
    const std::size_t left = list.size();
    if (left == 0) pools_.erase(it);
    return left;
}

std::size_t RendezvousPools::DevicesWith(const std::string& token, std::uint64_t conn) const {
    auto it = pools_.find(token);
    if (it == pools_.end()) return 0;
    const auto& list = it->second;
    return std::any_of(list.begin(), list.end(), [&](const Device& d) { return d.conn == conn; }) ? list.size() : 0;
}

std::vector<std::uint64_t> RendezvousPools::Connections() const {
    std::vector<std::uint64_t> out;
    for (const auto& [token, list] : pools_)
        for (const auto& d : list) out.push_back(d.conn);
    return out;
}

nlohmann::ordered_json RendezvousPools::ToJson() const {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [token, list] : pools_) {
        auto clients = nlohmann::ordered_json::array();
        for (const auto& d : list)
            clients.push_back({{"Token", d.Token},
                               {"IPv6", d.IPv6},
                               {"Conn", nlohmann::ordered_json::object()},
                               {"Address", d.Address},
                               {"BrFlag", d.BrFlag},
                               {"NATType", d.NATType}});
        out[token] = {{"Client", clients}};
    }
    return out;
}

}  // namespace qvhub::p2p
