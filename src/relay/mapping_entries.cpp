#include "relay/mapping_entries.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/log.h"
#include "core/settings_store.h"
#include "platform/clock.h"
#include "relay/selected_server.h"

namespace qvhub::relay::client {

namespace qvlog = core::qvlog;
using core::TotalAllData;

namespace {

void Pause() {
    platform::SystemClock().SleepFor(ProcessRelayTimings().entryPause);
}

std::vector<std::string> EntryNames() {
    std::lock_guard lock(MappingClientsLock());
    std::vector<std::string> names;
    for (const auto& [name, e] : MappingClients())
        names.push_back(name);
    return names;
}

ClientPtr FindLocked(const std::string& name) {
    auto it = MappingClients().find(name);
    return it == MappingClients().end() ? nullptr : it->second;
}

// Sets the stored record's startStatus when it differs; a failed save leaves the record
// as it was. Call with the lock held.
Answer StoreStartStatusLocked(const std::string& name, bool on) {
    auto stored = core::Settings().Find(&TotalAllData::MappingData, name);
    if (!stored || stored->StartStatus == on) return {};
    auto s = core::Settings().UpdateElement(&TotalAllData::MappingData, name,
                                            [&](core::MappingData& m) { m.StartStatus = on; });
    if (!s) {
        qvlog::Error("{} error:{}", name, s.error());
        return {1, s.error().message};
    }
    return {};
}

// Puts an entry back as it was before an update that could not finish: in the table,
// in the stored list when it was stored, and started when it was switched on.
void PutBack(const core::MappingData& before, bool wasStored) {
    {
        std::lock_guard lock(MappingClientsLock());
        MappingClients().erase(before.Name);
    }
    if (InitMappingAddr(before.Name, before.TargetIP, before.TargetPort, before.MappingPort,
                        before.StartStatus)
            .code != 0)
        return;
    if (wasStored) {
        std::lock_guard lock(MappingClientsLock());
        if (!core::Settings().Find(&TotalAllData::MappingData, before.Name))
            if (auto r = core::Settings().Add(&TotalAllData::MappingData, before); !r)
                qvlog::Error("{} error:{}", before.Name, r.error());
    }
    if (before.StartStatus) StartMappingService(before.Name, "init");
}

}  // namespace

Answer AddMappingItem(const core::MappingData& m) {
    qvlog::Info("add {}, {}, {}, {}, {}", m.Name, m.Protocol, m.TargetIP, m.TargetPort,
                m.MappingPort);
    auto a = InitMappingAddr(m.Name, m.TargetIP, m.TargetPort, m.MappingPort, m.StartStatus);
    if (a.code != 0) return a;
    std::lock_guard lock(MappingClientsLock());
    if (auto r = core::Settings().Add(&TotalAllData::MappingData, m); !r) {
        qvlog::Error("{} error:{}", m.Name, r.error());
        return {1, r.error().message};
    }
    return a;
}

Answer UpdateMapping(const core::MappingData& m) {
    qvlog::Info("update {}, {}, {}, {}, {}", m.Name, m.Protocol, m.TargetIP, m.TargetPort,
                m.MappingPort);
    core::MappingData before;
    {
        std::lock_guard lock(MappingClientsLock());
        auto e = FindLocked(m.Name);
        if (!e) return {1, "name unexist"};
        before.Name = m.Name;
        before.Protocol = "tcp";
        before.TargetIP = e->LocalIP;
        before.TargetPort = e->LocalPort;
        before.MappingPort = e->conf.MappingPort;
        before.StartStatus = e->StartStatus;
    }
    if (auto refusal = CheckEntryValues(m.Name, m.TargetIP, m.TargetPort, m.MappingPort);
        !refusal.empty())
        return {1, refusal};
    if (m.TargetIP == before.TargetIP && m.TargetPort == before.TargetPort &&
        m.MappingPort == before.MappingPort) {
        StopMappingService(m.Name, "update");
        Pause();
        StartMappingService(m.Name, "update");
        return {0, "success"};
    }
    const auto stored = core::Settings().Find(&TotalAllData::MappingData, m.Name);
    if (stored) before = *stored;
    if (auto d = DeleteMapping(m.Name); d.code != 0) {
        PutBack(before, stored.has_value());
        return d;
    }
    Pause();
    qvlog::Info("add {}, {}, {}, {}, {}", m.Name, m.Protocol, m.TargetIP, m.TargetPort,
                m.MappingPort);
    // A request that took the name meanwhile keeps it.
    if (auto a = InitMappingAddr(m.Name, m.TargetIP, m.TargetPort, m.MappingPort, m.StartStatus);
        a.code != 0)
        return a;
    Answer saved;
    {
        std::lock_guard lock(MappingClientsLock());
        if (auto r = core::Settings().Add(&TotalAllData::MappingData, m); !r) {
            qvlog::Error("{} error:{}", m.Name, r.error());
            saved = {1, r.error().message};
        }
    }
    if (saved.code != 0) {
        PutBack(before, stored.has_value());
        return saved;
    }
    StartMappingService(m.Name, "single");
    return {0, "success"};
}

Answer DeleteMapping(const std::string& name) {
    qvlog::Info("delete name:{}", name);
    return DelMappingItem(name);
}

Answer DelMappingItem(const std::string& name) {
    const std::string serverIP = CurrentServer().IP;
    Answer a;
    {
        std::lock_guard lock(MappingClientsLock());
        auto e = FindLocked(name);
        if (!e) {
            a = {1, fmt::format("name:{} unexist!", name)};
        } else {
            const bool closed = StopControlLocked(*e);
            qvlog::Info("{}:{} --------------{}:{} {}", e->LocalIP, e->LocalPort, serverIP,
                        e->SecondMappingport, closed ? "close" : "no close");
            MappingClients().erase(name);
            a = {0, fmt::format("delete name:{} success!", name)};
            if (auto s = core::Settings().Remove(&TotalAllData::MappingData, name); !s) {
                qvlog::Error("{} error:{}", name, s.error());
                return {1, s.error().message};
            }
        }
    }
    qvlog::Info("{}", a.msg);
    return a;
}

Answer StartMappingService(const std::string& name, std::string_view mode) {
    if (!serverSelected) {
        qvlog::Warning("not ChooseServer, StartMappingService(name:{}, status:{}) error", name,
                       mode);
        return {0, "not choose server"};
    }
    if (CurrentServer().Port == 0) {
        qvlog::Warning("ChooseServer unsupport(name:{}, status:{})", name, mode);
        return {0, "server unsupport"};
    }
    ClientPtr e;
    {
        std::lock_guard lock(MappingClientsLock());
        e = FindLocked(name);
        if (!e) return {1, "not found name"};
        qvlog::Info("start mapping(name:{}, mode:{}, switched on:{})", name, mode, e->StartStatus);
        if (mode == "init" && !e->StartStatus) {
            e->FailedMsg = kNotConnect;
            qvlog::Info("StartMappingService(name:{}, status:{}) error", name, mode);
            return {1, "StartStatus is off"};
        }
        e->StartStatus = true;
    }
    StartControl(e);
    std::lock_guard lock(MappingClientsLock());
    if (auto a = StoreStartStatusLocked(name, true); a.code != 0) return a;
    return {0, "success"};
}

Answer StopMappingService(const std::string& name, std::string_view mode) {
    std::lock_guard lock(MappingClientsLock());
    auto e = FindLocked(name);
    if (!e) return {1, "not found name"};
    const bool closed = StopControlLocked(*e);
    qvlog::Info("name:{}, reloadStatus:{}, status:{} {}", name, mode, e->StartStatus,
                closed ? "close success" : "already close");
    if (mode == "single" || mode == "all") {
        e->FailedMsg = kNotConnect;
        e->StartStatus = false;
        if (auto a = StoreStartStatusLocked(name, false); a.code != 0) return a;
    }
    return {0, "success"};
}

namespace {
Answer StartEvery(std::string_view mode) {
    if (!serverSelected) return {0, "not choose server"};
    const auto names = EntryNames();
    qvlog::Debug("load config number:{}", names.size());
    for (const auto& name : names)
        StartMappingService(name, mode);
    return {0, "success"};
}
}  // namespace

Answer StartAllMapping() {
    return StartEvery("all");
}

Answer InitAllMapping() {
    return StartEvery("init");
}

Answer StopAllMapping() {
    const auto names = EntryNames();
    for (const auto& name : names)
        StopMappingService(name, "all");
    qvlog::Debug("clear config number:{}", names.size());
    return {0, "success"};
}

void PeroidCheckAllMapping() {
    if (!serverSelected) return;
    std::vector<std::string> due;
    {
        std::lock_guard lock(MappingClientsLock());
        for (const auto& [name, e] : MappingClients())
            if (e->StartStatus && (e->FailedMsg == kNotConnect ||
                                   e->FailedMsg == kConnectServerFailed || e->portInUse))
                due.push_back(name);
    }
    for (const auto& name : due)
        StartMappingService(name, "init");
}

std::string MappingServerLine(bool selected, const std::string& name, const std::string& ip,
                              std::int64_t port) {
    if (!selected) return {};
    std::string line = name.substr(0, 11);
    if (port != 0)
        line += fmt::format("({}:{})", ip, port);
    else
        line += "(选择的服务端不支持该功能)";
    return line;
}

}  // namespace qvhub::relay::client
