#include "ddns/alidns.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/service_config.h"
#include "core/settings_store.h"

namespace qvhub::ddns {
namespace {

using core::AliyunDNS;
using core::DNSMapping;
using core::TotalAllData;

core::DNSMapping* FindEntry(AliyunDNS& s, std::string_view name) {
    auto it = std::find_if(s.DNSMapping.begin(), s.DNSMapping.end(),
                           [&](const DNSMapping& m) { return m.Name == name; });
    return it == s.DNSMapping.end() ? nullptr : &*it;
}

// A status with ":" and AliDNS's code when AliDNS answered with an error.
std::string WithCode(std::string_view status, const Error& error) {
    const auto code = AliErrorCode(error);
    return code.empty() ? std::string(status) : std::string(status) + ":" + code;
}

std::string RecordText(const AliRecord& r) {
    return fmt::format("{{RR:{} Type:{} Value:{} RecordId:{} Status:{}}}", r.RR, r.Type, r.Value,
                       r.RecordId, r.Status);
}

}  // namespace

AliDnsProvider::AliDnsProvider(DdnsState& state, platform::Clock& clock)
    : state_(state), clock_(clock) {}

AliDnsClient AliDnsProvider::Client(core::HttpClient& http, const AliyunDNS& section) {
    return AliDnsClient(http, clock_, core::GetServiceConfig()->Endpoint("aliDns"), section.KeyID,
                        section.KeySecret);
}

std::int32_t AliDnsProvider::RefreshTime() const {
    return core::Settings().Read(
        [](const TotalAllData& s) { return s.DNSConfig.AliyunDNS.RefreshTime; });
}

void AliDnsProvider::SetRefreshTime(std::int32_t seconds) {
    core::Settings().Mutate(
        [&](TotalAllData& s) { s.DNSConfig.AliyunDNS.RefreshTime = seconds; });
}

AliyunDNS AliDnsProvider::Section() {
    std::lock_guard lock(state_.PassLock(kAliyun));
    return core::Settings().Read([](const TotalAllData& s) { return s.DNSConfig.AliyunDNS; });
}

OpAnswer AliDnsProvider::Save(const std::function<void(AliyunDNS&)>& change) {
    // The store copies DNSConfig, changes and saves it under its write lock and puts the
    // copy back when the save fails: nothing a pass wrote can be lost by that.
    auto s = core::Settings().Update(&TotalAllData::DNSConfig,
                                     [&](core::DNSConfig& d) { change(d.AliyunDNS); });
    if (!s) {
        core::qvlog::Error("UpdateDBByOne DNSConfig error:{}", s.error());
        return {1, s.error().message};
    }
    return {0, "success"};
}

OpAnswer AliDnsProvider::AddAliDns(DNSMapping entry) {
    std::lock_guard lock(state_.PassLock(kAliyun));
    const bool exists = core::Settings().Read([&](const TotalAllData& s) {
        auto copy = s.DNSConfig.AliyunDNS;
        return FindEntry(copy, entry.Name) != nullptr;
    });
    if (exists) return {1, entry.Name + " 已经存在"};
    if (!entry.Flag) entry.Value = entry.Type == "AAAA" ? state_.ExternalIPV6() : state_.ExternalIP();
    auto answer = Save([&](AliyunDNS& s) { s.DNSMapping.push_back(entry); });
    if (answer.code == 0) state_.RefreshCount(kAliyun) = kForcePass;
    return answer;
}

OpAnswer AliDnsProvider::UpdateAliDns(DNSMapping entry) {
    std::lock_guard lock(state_.PassLock(kAliyun));
    auto section = core::Settings().Read([](const TotalAllData& s) { return s.DNSConfig.AliyunDNS; });
    if (!FindEntry(section, entry.Name)) return {1, entry.Name + " 不存在"};
    if (!entry.Flag) entry.Value = entry.Type == "AAAA" ? state_.ExternalIPV6() : state_.ExternalIP();
    auto answer = Save([&](AliyunDNS& s) {
        if (auto* e = FindEntry(s, entry.Name)) *e = entry;
    });
    if (answer.code == 0) state_.RefreshCount(kAliyun) = kForcePass;
    return answer;
}

OpAnswer AliDnsProvider::DeleteAliDns(std::string_view name) {
    std::lock_guard lock(state_.PassLock(kAliyun));
    bool removed = false;
    auto answer = Save([&](AliyunDNS& s) {
        auto it = std::find_if(s.DNSMapping.begin(), s.DNSMapping.end(),
                               [&](const DNSMapping& m) { return m.Name == name; });
        if (it != s.DNSMapping.end()) {
            s.DNSMapping.erase(it);
            removed = true;
        }
    });
    if (answer.code != 0) return answer;
    if (!removed) return {1, std::string(name) + " 不存在"};
    state_.RefreshCount(kAliyun) = kForcePass;
    return answer;
}

OpAnswer AliDnsProvider::InactivateAliDns(std::string_view name) {
    AliyunDNS section;
    DNSMapping entry;
    {
        std::lock_guard lock(state_.PassLock(kAliyun));
        section = core::Settings().Read([](const TotalAllData& s) { return s.DNSConfig.AliyunDNS; });
        auto* e = FindEntry(section, name);
        if (!e) return {1, std::string(name) + " 不存在"};
        entry = *e;
    }
    auto client = Client(opHttp_, section);
    if (auto s = client.DeleteSubDomainRecords(entry.DomainName, entry.RR, entry.Type); !s)
        return {1, s.error().message};

    std::lock_guard lock(state_.PassLock(kAliyun));
    const bool gone = core::Settings().Read([&](const TotalAllData& s) {
        auto copy = s.DNSConfig.AliyunDNS;
        return FindEntry(copy, name) == nullptr;
    });
    if (gone) return {0, "success"};
    return Save([&](AliyunDNS& s) {
        if (auto* e = FindEntry(s, name)) {
            e->RecordId.clear();
            e->Status = std::string(kAliStatusInactive);
            e->Switch = false;
        }
    });
}

OpAnswer AliDnsProvider::UpdateAliKey(std::string_view keyId, std::string_view keySecret,
                                      std::int32_t refreshTime) {
    std::lock_guard lock(state_.PassLock(kAliyun));
    state_.RefreshCount(kAliyun) = kForcePass;
    return Save([&](AliyunDNS& s) {
        if (s.KeyID != keyId) s.KeyID = keyId;
        // "***" is what the pages show for a stored secret: sent back, it keeps it.
        if (keySecret != "***" && s.KeySecret != keySecret) s.KeySecret = keySecret;
        if (s.RefreshTime != refreshTime) s.RefreshTime = refreshTime;
    });
}

void AliDnsProvider::Pass() {
    std::lock_guard lock(state_.PassLock(kAliyun));
    const auto section =
        core::Settings().Read([](const TotalAllData& s) { return s.DNSConfig.AliyunDNS; });
    auto client = Client(passHttp_, section);
    std::map<std::string, std::vector<AliRecord>> cache;  // domain -> records, this pass

    // What a pass learns reaches the live entry in memory only; the next save of
    // DNSConfig takes it along.
    auto write = [](const std::string& name, auto&& change) {
        core::Settings().Mutate([&](TotalAllData& s) {
            if (auto* e = FindEntry(s.DNSConfig.AliyunDNS, name)) change(*e);
        });
    };

    for (DNSMapping e : section.DNSMapping) {
        const auto address = EntryAddress(state_, e.Flag, e.Type, e.Value);
        if (!address.ok) {
            write(e.Name, [&](DNSMapping& m) { m.Status = std::string(address.status); });
            continue;
        }
        e.Value = address.value;
        if (section.KeyID.empty() || section.KeySecret.empty()) {
            write(e.Name, [&](DNSMapping& m) { m.Status = std::string(kStatusNoKey); });
            continue;
        }

        auto cached = cache.find(e.DomainName);
        if (cached == cache.end()) {
            auto records = client.DescribeDomainRecords(e.DomainName);
            if (!records) {
                core::qvlog::Error("get dns {} error:{}", e.DomainName, records.error());
                const auto status = WithCode(kAliStatusLookupFailed, records.error());
                write(e.Name, [&](DNSMapping& m) { m.Status = status; });
                continue;  // not cached: the next entry of the domain asks again
            }
            cached = cache.emplace(e.DomainName, std::move(*records)).first;
        }

        const AliRecord* last = nullptr;
        int matches = 0;
        for (const auto& r : cached->second) {
            if (r.RR != e.RR || r.Type != e.Type) continue;
            core::qvlog::Info("check {}.{} status:{}", e.RR, e.DomainName, RecordText(r));
            last = &r;
            ++matches;
        }

        std::string recordId;
        std::string status;
        bool switchOn = false;
        if (matches == 1) {
            recordId = last->RecordId;
            if (last->Value == e.Value) {
                if (last->Status == "ENABLE") {
                    switchOn = true;
                    status = kAliStatusActive;
                } else {
                    status = kAliStatusInactive;
                }
            } else {
                status = "映射" + last->Value + "不匹配(请更新)";
                if (e.Switch) {
                    if (auto s = client.UpdateDomainRecord(recordId, e.RR, e.Type, e.Value); s) {
                        core::qvlog::Info("auto update {}.{} {} success", e.RR, e.DomainName,
                                          e.Value);
                        status = kAliStatusActive;
                    } else {
                        core::qvlog::Error("auto update {}.{} {} failed {}", e.RR, e.DomainName,
                                           e.Value, s.error());
                        status = WithCode(kAliStatusUpdateFailed, s.error());
                    }
                }
            }
        } else if (matches > 1) {
            recordId = last->RecordId;
            status = kAliStatusMany;
        } else if (e.Switch) {
            if (auto s = client.AddDomainRecord(e.DomainName, e.RR, e.Type, e.Value); s) {
                core::qvlog::Info("auto add {}.{} {} {} success", e.RR, e.DomainName, e.Type,
                                  e.Value);
                status = kAliStatusActive;
            } else {
                core::qvlog::Error("auto add {}.{} {} {} failed {}", e.RR, e.DomainName, e.Type,
                                   e.Value, s.error());
                status = WithCode(kAliStatusAddFailed, s.error());
            }
        } else {
            status = kAliStatusUnmapped;
        }

        core::qvlog::Info("check {}.{} status:{}", e.RR, e.DomainName, status);
        write(e.Name, [&](DNSMapping& m) {
            if (!m.Flag) m.Value = e.Value;
            m.RecordId = recordId;
            m.Status = status;
            if (switchOn) m.Switch = true;
        });
    }
}

AliDnsProvider& AliDns() {
    static AliDnsProvider provider(State(), platform::SystemClock());
    return provider;
}

namespace {
// The provider's loop joins the frame's at start.
const bool registered = [] {
    RegisterProvider(AliDns());
    return true;
}();
}  // namespace

}  // namespace qvhub::ddns
