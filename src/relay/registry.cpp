#include "relay/registry.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/values.h"
#include "platform/dial.h"

namespace qvhub::relay::registry {
namespace {

std::int64_t ParsePort(std::string_view text) { return core::ParseDecimalInt(text).value_or(0); }

DataList Build(std::string_view name, std::string_view ipAddr, std::string_view port,
               std::string_view tunnelPort, std::string_view p2pPort, std::string_view privToken,
               std::string_view secondToken, std::string_view remark, bool status, bool global,
               int maxConnectNum, std::int64_t now) {
    DataList r;
    r.Name = name;
    r.IpAddr = ipAddr;
    r.Port = ParsePort(port);
    r.TunnelServerPort = ParsePort(tunnelPort);
    r.P2PServerPort = ParsePort(p2pPort);
    r.PrivToken = privToken;
    r.SecondToken = secondToken;
    r.Remark = remark;
    r.Status = status;
    r.Global = global;
    r.MaxConnectNum = maxConnectNum > 0 ? maxConnectNum : 10;
    r.UpdateTime = now;
    return r;
}

// Every local process shares a loopback address, so it proves nothing about the owner.
bool LoopbackRequester(std::string_view address) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(address, ec);
    return !ec && platform::IsLoopbackTarget(a);
}

}  // namespace

bool SecretEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Registry::Registry(platform::Clock& clock, std::string officialIPKey,
                   std::vector<core::OfficialInfo> official, OfficialStore store)
    : clock_(clock),
      officialIPKey_(std::move(officialIPKey)),
      store_(std::move(store)),
      official_(std::move(official)) {}

std::int64_t Registry::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

bool Registry::Belongs(const DataList& r) const {
    return std::any_of(official_.begin(), official_.end(), [&](const core::OfficialInfo& o) {
        return o.IpAddr == r.IpAddr && r.Name.starts_with(o.Name);
    });
}

Outcome Registry::AddData(DataList r) {
    const std::string name = r.Name;
    if (records_.contains(name)) {
        core::qvlog::Error("add {} exist!", name);
        return {1, "add " + name + " exist!"};
    }
    r.CreateTime = r.UpdateTime;
    r.SelectName.clear();
    r.ConnectNum = 0;
    r.ClientName.clear();
    records_.emplace(name, std::move(r));
    core::qvlog::Info("add {} success!", name);
    return {0, "add " + name + " success!"};
}

Outcome Registry::UpdateData(const DataList& r) {
    auto it = records_.find(r.Name);
    if (it == records_.end()) {
        core::qvlog::Error("update {} unexist!", r.Name);
        return {1, "update " + r.Name + " unexist!"};
    }
    DataList& s = it->second;
    s.IpAddr = r.IpAddr;
    s.ExportIP = r.ExportIP;
    s.Port = r.Port;
    s.TunnelServerPort = r.TunnelServerPort;
    s.P2PServerPort = r.P2PServerPort;
    s.PrivToken = r.PrivToken;
    s.SecondToken = r.SecondToken;
    s.Global = r.Global;
    s.Status = r.Status;
    s.IsBelong = r.IsBelong;
    s.UpdateTime = r.UpdateTime;
    s.Keys = r.Keys;
    s.MaxConnectNum = r.MaxConnectNum;
    s.Remark = r.Remark;
    core::qvlog::Info("update {} success!", r.Name);
    return {0, "update " + r.Name + " success!"};
}

Outcome Registry::CreateClientData(const CreateArgs& a) {
    std::lock_guard lock(registryLock_);
    DataList r = Build(a.name, a.ipAddr, a.port, a.tunnelServerPort, a.p2pServerPort, a.privToken,
                       a.secondToken, a.remark, a.status, a.global, a.maxConnectNum, NowSeconds());
    r.ExportIP = a.requester;
    r.IsBelong = Belongs(r);
    if (auto it = records_.find(r.Name); it != records_.end()) {
        const DataList& s = it->second;
        // Keys go back only to the owner: whoever shows them, or the address that registered
        // the record unless that was loopback.
        const bool owner = (!a.keys.empty() && SecretEquals(a.keys, s.Keys)) ||
                           (!s.ExportIP.empty() && s.ExportIP == r.ExportIP &&
                            !LoopbackRequester(s.ExportIP));
        if (s.IpAddr == r.IpAddr && s.Port == r.Port && s.PrivToken == r.PrivToken && owner) {
            r.Keys = s.Keys;
            UpdateData(r);
            core::qvlog::Info("update success: name:{}", r.Name);
            return {0, r.Keys};
        }
        core::qvlog::Error("update failed: name:{}", r.Name);
        return {1, "name exist!"};
    }
    if (records_.size() >= kMaxRecords) {
        core::qvlog::Error("registry is full, name:{}", r.Name);
        return {1, "registry is full"};
    }
    r.Platform = a.platform;
    r.OS = a.os;
    r.KernelArch = a.kernelArch;
    r.Keys = core::GetRandomString(10);
    const std::string keys = r.Keys;
    auto added = AddData(std::move(r));
    if (added.code != 0) return added;
    return {0, keys};
}

Outcome Registry::UpdateClientData(const UpdateArgs& a) {
    std::lock_guard lock(registryLock_);
    DataList r = Build(a.name, a.ipAddr, a.port, a.tunnelServerPort, a.p2pServerPort, a.privToken,
                       a.secondToken, a.remark, a.status, a.global, a.maxConnectNum, NowSeconds());
    r.Keys = a.keys;
    r.IsBelong = Belongs(r);
    auto it = records_.find(r.Name);
    if (it == records_.end()) {
        core::qvlog::Error("{} unexist!", r.Name);
        return {1, r.Name + " unexist!"};
    }
    if (!SecretEquals(a.keys, it->second.Keys)) {
        core::qvlog::Error("keys error, name:{}", r.Name);
        return {1, "keys error!"};
    }
    // The export address stays with the record: an update does not carry it.
    r.ExportIP = it->second.ExportIP;
    return UpdateData(r);
}

Outcome Registry::DataListClientService(std::string_view pn, std::string_view ks,
                                        std::string_view sn, std::vector<RetDataList>& rows) {
    std::lock_guard lock(registryLock_);
    rows.clear();
    const DataList* caller = nullptr;
    if (auto it = records_.find(std::string(pn)); it != records_.end())
        caller = &it->second;
    else
        core::qvlog::Warning("not found name:{}", pn);
    const bool proven = caller && SecretEquals(ks, caller->Keys);
    const bool all = ks == "all";
    for (const auto& [name, r] : records_) {
        const bool group = proven && r.PrivToken == caller->PrivToken;
        if (!all && !r.Global && !group) continue;
        if (!sn.empty() && r.Name != sn) continue;
        RetDataList row{r.Name,      r.IpAddr,     r.Port,   r.TunnelServerPort,
                        r.P2PServerPort, {},        {},       r.ConnectNum,
                        r.MaxConnectNum, r.Remark,  r.Status, r.Global,
                        r.IsBelong};
        if (r.Global || group) {
            row.PrivToken = r.PrivToken;
            row.SecondToken = r.SecondToken;
        }
        rows.push_back(std::move(row));
        if (!sn.empty()) break;
    }
    return {0, "success"};
}

Outcome Registry::DataSelectServer(std::string_view pn, std::string_view sn, std::string_view ks) {
    std::lock_guard lock(registryLock_);
    return SelectLocked(pn, sn, ks);
}

Outcome Registry::SelectLocked(std::string_view pn, std::string_view sn, std::string_view ks) {
    auto pit = records_.find(std::string(pn));
    if (pit == records_.end()) {
        core::qvlog::Error("select failed(name unexist), name:{}", pn);
        return {1, std::string(pn) + " unexist"};
    }
    if (!SecretEquals(ks, pit->second.Keys)) {
        core::qvlog::Error("keys error, name:{}", pn);
        return {1, "keys error"};
    }
    auto sit = records_.find(std::string(sn));
    if (sit == records_.end()) {
        core::qvlog::Error("select failed(selectName unexist), name:{}, selectName:{}", pn, sn);
        return {1, std::string(sn) + " unexist"};
    }
    DataList& s = sit->second;
    auto& clients = s.ClientName;
    if (pit->second.SelectName == sn) {
        if (std::find(clients.begin(), clients.end(), pn) == clients.end()) {
            clients.emplace_back(pn);
            ++s.ConnectNum;
        }
        core::qvlog::Info("select succcess(already choose), name:{}, selectName:{}", pn, sn);
        return {0, "success(already choose)"};
    }
    if (s.ConnectNum < s.MaxConnectNum) {
        const std::string current = pit->second.SelectName;
        UnselectLocked(pn, current, ks);
        // The release never adds or removes records, so both iterators still hold.
        clients.emplace_back(pn);
        ++s.ConnectNum;
        pit->second.SelectName = sn;
        core::qvlog::Info("select succcess, name:{}, selectName:{}", pn, sn);
        return {0, "success"};
    }
    auto msg = fmt::format("reach the maximum {}({})", s.MaxConnectNum, s.ConnectNum);
    core::qvlog::Error("{}", msg);
    return {1, msg};
}

Outcome Registry::DataUnSelectServer(std::string_view pn, std::string_view sn,
                                     std::string_view ks) {
    std::lock_guard lock(registryLock_);
    return UnselectLocked(pn, sn, ks);
}

Outcome Registry::UnselectLocked(std::string_view pn, std::string_view sn, std::string_view ks) {
    auto pit = records_.find(std::string(pn));
    if (pit == records_.end()) return {1, std::string(pn) + " unexist"};
    if (!SecretEquals(ks, pit->second.Keys)) {
        core::qvlog::Error("keys error, name:{}", pn);
        return {1, "keys error"};
    }
    auto sit = records_.find(std::string(sn));
    if (sit == records_.end()) {
        pit->second.SelectName.clear();
        core::qvlog::Info("unselect(selectName unexist), name:{}, selectName:{}", pn, sn);
        return {0, "success(warnning:" + std::string(sn) + " unexist)"};
    }
    auto& clients = sit->second.ClientName;
    if (auto c = std::find(clients.begin(), clients.end(), pn); c != clients.end()) {
        clients.erase(c);
        --sit->second.ConnectNum;
        pit->second.SelectName.clear();
        core::qvlog::Info("unselect succcess, name:{}, selectName:{}", pn, sn);
        return {0, "success"};
    }
    core::qvlog::Info("unselect(not find choose) succcess, name:{}, selectName:{}", pn, sn);
    return {0, "success(not find choose)"};
}

Outcome Registry::DataHeartbeat(std::string_view pn, std::string_view sn, std::string_view ks) {
    std::lock_guard lock(registryLock_);
    auto it = records_.find(std::string(pn));
    if (it == records_.end()) {
        core::qvlog::Error("not found name:{}", pn);
        return {1, "not found name"};
    }
    if (!SecretEquals(ks, it->second.Keys)) return {1, "keys error"};
    it->second.UpdateTime = NowSeconds();
    const std::string answer =
        it->second.OS == "windows" || it->second.OS == "linux" ? "v1.6.3" : "success";
    core::qvlog::Debug("heartbeat {}: {}", pn, answer);
    if (!sn.empty()) SelectLocked(pn, sn, ks);
    return {0, answer};
}

Outcome Registry::DataProcessOfficialIP(std::string_view name, std::string_view ipAddr,
                                        std::string_view keys, std::string_view flag) {
    std::lock_guard lock(registryLock_);
    if (!SecretEquals(keys, officialIPKey_)) return {1, "keys is error"};
    auto same = [&](const core::OfficialInfo& o) { return o.Name == name && o.IpAddr == ipAddr; };
    auto it = std::find_if(official_.begin(), official_.end(), same);
    if (flag == "off") {
        if (it == official_.end()) return {0, "success(unexist)"};
        if (store_.remove) {
            if (auto s = store_.remove(name); !s) {
                core::qvlog::Error("delete {} error:{}", name, s.error().message);
                return {1, s.error().message};
            }
        }
        official_.erase(it);
    } else {
        if (it != official_.end()) return {0, "success(already unexist)"};
        core::OfficialInfo entry;
        entry.Name = name;
        entry.IpAddr = ipAddr;
        if (store_.add) {
            if (auto s = store_.add(entry); !s) {
                core::qvlog::Error("add {} error:{}", name, s.error().message);
                return {1, s.error().message};
            }
        }
        official_.push_back(std::move(entry));
    }
    for (auto& [n, r] : records_) r.IsBelong = Belongs(r);
    return {0, "success"};
}

void Registry::ExpirePass() {
    std::lock_guard lock(registryLock_);
    const std::int64_t now = NowSeconds();
    std::vector<std::string> gone;
    for (const auto& [name, r] : records_)
        if (r.UpdateTime + kSilenceLimit < now) gone.push_back(name);
    for (const auto& name : gone) {
        auto it = records_.find(name);
        if (it == records_.end()) continue;
        const DataList r = it->second;
        core::qvlog::Warning("not receive name:{}, ip:{} heartbeat", r.Name, r.IpAddr);
        UnselectLocked(r.Name, r.SelectName, r.Keys);
        core::qvlog::Warning("delete:{}, ip:{} heartbeat", r.Name, r.IpAddr);
        records_.erase(name);
    }
}

void Registry::StartHBProcess(std::chrono::milliseconds interval, std::stop_token stop) {
    while (clock_.SleepFor(interval, stop)) ExpirePass();
}

std::optional<DataList> Registry::Find(std::string_view name) const {
    std::lock_guard lock(registryLock_);
    auto it = records_.find(std::string(name));
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::size_t Registry::Size() const {
    std::lock_guard lock(registryLock_);
    return records_.size();
}

}  // namespace qvhub::relay::registry
