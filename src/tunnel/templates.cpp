#include "tunnel/templates.h"

#include <chrono>

#include "core/log.h"
#include "core/settings_schema.h"
#include "core/settings_store.h"

namespace qvhub::tunnel {

namespace qvlog = core::qvlog;
using core::TemplateConfig;

TemplateConfig DefaultTemplate() {
    TemplateConfig t;
    t.Token = core::kDefaultTunnelToken;
    t.Remark = t.Token;
    t.UploadSpeed = 1048576;
    t.DownloadSpeed = 1048576;
    t.TotalSize = 1073741824000ull;
    t.ValidTime = 4102416000;
    t.MappingNum = 10;
    t.TotalConnectNum = 100;
    t.PortScope = "10000-60000";
    t.Switch = true;
    return t;
}

Policy PolicyOf(const TemplateConfig& t) {
    return Policy{t.UploadSpeed, t.DownloadSpeed, t.UsedSize,   t.TotalSize,
                  t.ValidTime,   t.MappingNum,    t.ConnectNum, t.TotalConnectNum};
}

namespace {

class LiveStore final : public TemplateStore {
  public:
    Status Save(const core::Map<TemplateConfig>& table,
                const std::function<void(core::TunnelServer&)>& change) override {
        return core::Settings().Update(&core::TotalAllData::TunnelServer,
                                       [&](core::TunnelServer& s) {
                                           change(s);
                                           s.TemplateConfig = table;
                                       });
    }
};

// The local tunnel's server record has the tunnel server's shape.
class LocalLiveStore final : public TemplateStore {
  public:
    Status Save(const core::Map<TemplateConfig>& table,
                const std::function<void(core::TunnelServer&)>& change) override {
        return core::Settings().Update(&core::TotalAllData::LocalTunnelServer,
                                       [&](core::LocalTunnelServer& s) {
                                           core::TunnelServer view{s.Index, s.ListenPort, s.Switch,
                                                                   s.Status, {}};
                                           change(view);
                                           s.Index = view.Index;
                                           s.ListenPort = view.ListenPort;
                                           s.Switch = view.Switch;
                                           s.Status = view.Status;
                                           s.TemplateConfig = table;
                                       });
    }
    std::string_view RecordName() const override { return "LocalTunnelServer"; }
};

}  // namespace

TemplateStore& SettingsTemplateStore() {
    static LiveStore store;
    return store;
}

TemplateStore& SettingsLocalTemplateStore() {
    static LocalLiveStore store;
    return store;
}

Templates::Templates(TemplateStore& store, platform::Clock& clock)
    : store_(store), clock_(clock), saver_([this](std::stop_token st) { SaverLoop(st); }) {}

Templates::~Templates() {
    saver_.request_stop();
    saverWake_.notify_all();
}

void Templates::Load(core::Map<TemplateConfig> table) {
    std::lock_guard lock(templateLock_);
    table_ = std::move(table);
    table_.MakePresent();
    for (auto& [token, t] : table_) t.ConnectNum = 0;
    if (table_.empty()) {
        auto t = DefaultTemplate();
        table_[t.Token] = t;
    }
    connections_.clear();
}

std::optional<TemplateConfig> Templates::Find(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(templateLock_);
    auto it = table_.find(token);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

Admission Templates::Admit(const std::string& token, const std::string& address,
                           const SinkPtr& sink, TemplateConfig* admitted) {
    if (token.empty()) return Admission::NoTemplate;
    std::lock_guard lock(templateLock_);
    auto it = table_.find(token);
    if (it == table_.end()) return Admission::NoTemplate;
    auto& t = it->second;
    if (!t.Switch) return Admission::Stopped;
    auto& set = connections_[token];
    if (t.TotalConnectNum != 0 && set.size() >= t.TotalConnectNum) {
        if (set.empty()) connections_.erase(token);
        return Admission::Limit;
    }
    set[address] = sink;
    t.ConnectNum = static_cast<std::uint16_t>(set.size());
    if (admitted) *admitted = t;
    UpdateAllLocked(token);
    return Admission::Admitted;
}

bool Templates::RemoveConnect(const std::string& token, const std::string& address,
                              const TemplateSink* sink) {
    std::lock_guard lock(templateLock_);
    auto it = table_.find(token);
    auto set = connections_.find(token);
    if (it == table_.end() || set == connections_.end()) return false;
    auto entry = set->second.find(address);
    if (entry == set->second.end() || entry->second.get() != sink) return false;
    set->second.erase(entry);
    it->second.ConnectNum = static_cast<std::uint16_t>(set->second.size());
    if (set->second.empty()) connections_.erase(set);
    UpdateAllLocked(token);
    return true;
}

bool Templates::UpdateAll(const std::string& token) {
    std::lock_guard lock(templateLock_);
    return UpdateAllLocked(token);
}

// Under templateLock_, so the frames of two changes reach each client in their order;
// the sinks only queue.
bool Templates::UpdateAllLocked(const std::string& token) {
    auto it = table_.find(token);
    if (it == table_.end()) return false;
    auto set = connections_.find(token);
    if (set == connections_.end()) return true;
    const auto policy = PolicyOf(it->second);
    for (auto& [address, sink] : set->second) sink->SendPolicy(policy);
    return true;
}

UsageAnswer Templates::Count(const std::string& token, std::uint64_t bytes) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         clock_.Now().time_since_epoch())
                         .count();
    std::lock_guard lock(templateLock_);
    auto it = table_.find(token);
    if (it == table_.end()) return {-1, -1};
    auto& t = it->second;
    t.UsedSize += bytes;
    return {t.TotalSize != 0 && t.UsedSize >= t.TotalSize ? 1 : 0, t.ValidTime < now ? 1 : 0};
}

void Templates::Report(const std::string& token) {
    UpdateAll(token);
    {
        std::lock_guard lock(saverMutex_);
        savePending_ = true;
    }
    saverWake_.notify_all();
}

void Templates::SaverLoop(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(saverMutex_);
            saverWake_.wait(lock, stop, [&] { return savePending_; });
            if (stop.stop_requested()) return;
            savePending_ = false;
            saving_ = true;
        }
        {
            std::lock_guard save(templateSaveMutex_);
            std::unique_lock lock(templateLock_);
            const auto table = table_;
            lock.unlock();
            if (auto s = store_.Save(table, [](core::TunnelServer&) {}); !s)
                qvlog::Error("UpdateDBByOne {} error:{}", store_.RecordName(), s.error().message);
        }
        {
            std::lock_guard lock(saverMutex_);
            saving_ = false;
        }
        saverIdle_.notify_all();
    }
}

void Templates::Flush() {
    std::unique_lock lock(saverMutex_);
    saverIdle_.wait(lock, [&] { return !savePending_ && !saving_; });
}

Status Templates::SaveLocked() {
    auto s = store_.Save(table_, [](core::TunnelServer&) {});
    if (!s) qvlog::Error("UpdateDBByOne {} error:{}", store_.RecordName(), s.error().message);
    return s;
}

Status Templates::SaveRecord(const std::function<void(core::TunnelServer&)>& change) {
    std::lock_guard save(templateSaveMutex_);
    std::lock_guard lock(templateLock_);
    return store_.Save(table_, change);
}

OpAnswer Templates::Add(const TemplateValues& v) {
    std::lock_guard save(templateSaveMutex_);
    std::lock_guard lock(templateLock_);
    if (table_.contains(v.token)) return {1, "token exist"};
    TemplateConfig t;
    t.Token = v.token;
    t.Remark = v.remark;
    t.PortScope = v.portScope;
    t.UploadSpeed = v.uploadSpeed;
    t.DownloadSpeed = v.downloadSpeed;
    t.MappingNum = v.mappingNum;
    t.TotalConnectNum = v.totalConnectNum;
    t.ValidTime = v.validTime;
    t.TotalSize = v.totalSize;
    t.Switch = true;
    table_[v.token] = t;
    if (auto s = SaveLocked(); !s) {
        table_.erase(v.token);
        return {1, s.error().message};
    }
    return {0, "success"};
}

OpAnswer Templates::Update(const TemplateValues& v) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         clock_.Now().time_since_epoch())
                         .count();
    std::vector<SinkPtr> sinks;
    TemplateConfig updated;
    bool push = false, expiredNow = false;
    {
        std::lock_guard save(templateSaveMutex_);
        std::lock_guard lock(templateLock_);
        auto it = table_.find(v.token);
        if (it == table_.end()) return {1, "token unexist"};
        auto& t = it->second;
        const TemplateConfig before = t;
        bool limitsChanged = t.UploadSpeed != v.uploadSpeed || t.DownloadSpeed != v.downloadSpeed ||
                             t.MappingNum != v.mappingNum ||
                             t.TotalConnectNum != v.totalConnectNum;
        t.UploadSpeed = v.uploadSpeed;
        t.DownloadSpeed = v.downloadSpeed;
        t.MappingNum = v.mappingNum;
        t.TotalConnectNum = v.totalConnectNum;
        if (v.validTime != t.ValidTime) {
            t.ValidTime = v.validTime;
            limitsChanged = true;
            expiredNow = v.validTime < now;
        }
        bool recordChanged = false;
        if (v.remark != t.Remark) {
            t.Remark = v.remark;
            recordChanged = true;
        }
        const bool totalChanged = v.totalSize != t.TotalSize;
        t.TotalSize = v.totalSize;
        if (v.portScope != t.PortScope) {
            t.PortScope = v.portScope;
            push = true;
        } else {
            push = totalChanged || limitsChanged;
        }
        if (!t.Switch) {
            t.Switch = true;
            recordChanged = true;
        }
        if (push || recordChanged) {
            if (auto s = SaveLocked(); !s) {
                t = before;
                return {1, s.error().message};
            }
        }
        updated = t;
        if (push)
            if (auto set = connections_.find(v.token); set != connections_.end())
                for (auto& [address, sink] : set->second) sinks.push_back(sink);
    }
    const auto policy = PolicyOf(updated);
    for (auto& sink : sinks) {
        sink->ApplyLimits(updated, expiredNow);
        sink->SendPolicy(policy);
    }
    return {0, "success"};
}

OpAnswer Templates::Stop(const std::string& token) {
    std::lock_guard save(templateSaveMutex_);
    std::lock_guard lock(templateLock_);
    auto it = table_.find(token);
    if (it == table_.end()) return {1, "token unexist"};
    if (it->second.Switch) {
        it->second.Switch = false;
        if (auto s = SaveLocked(); !s) {
            it->second.Switch = true;
            return {1, s.error().message};
        }
    }
    return {0, "success"};
}

OpAnswer Templates::Delete(const std::string& token) {
    std::vector<SinkPtr> sinks;
    {
        std::lock_guard save(templateSaveMutex_);
        std::lock_guard lock(templateLock_);
        auto it = table_.find(token);
        if (it == table_.end()) return {1, "token unexist"};
        const TemplateConfig before = it->second;
        table_.erase(it);
        if (auto s = SaveLocked(); !s) {
            table_[token] = before;
            return {1, s.error().message};
        }
        if (auto set = connections_.find(token); set != connections_.end()) {
            for (auto& [address, sink] : set->second) sinks.push_back(sink);
            connections_.erase(set);
        }
    }
    for (auto& sink : sinks) sink->Close();
    return {0, "success"};
}

std::vector<TemplateConfig> Templates::List() const {
    std::lock_guard lock(templateLock_);
    std::vector<TemplateConfig> out;
    for (const auto& [token, t] : table_) out.push_back(t);
    return out;
}

}  // namespace qvhub::tunnel
