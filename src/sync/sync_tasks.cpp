// The sync task operations: add, update, delete, start and stop of a task, the global
// and Wi-Fi switches, their saves with the roll-back of a failed save, and the start of
// the stored tasks.

#include "sync/sync_tasks.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/log.h"

namespace qvhub::sync {

std::vector<core::TimingField> SyncTimings::Fields() {
    return {{"tick", &tick},
            {"failWait", &failWait},
            {"driveReplyWait", &driveReplyWait},
            {"driveBusyWait", &driveBusyWait}};
}

std::string NormaliseSyncPath(std::string_view path) {
    std::string slashes(path);
    for (auto& ch : slashes)
        if (ch == '\\') ch = '/';
    std::string out;
    out.reserve(slashes.size());
    for (std::size_t i = 0; i < slashes.size(); ++i) {
        out.push_back(slashes[i]);
        if (slashes[i] == '/' && i + 1 < slashes.size() && slashes[i + 1] == '/') ++i;
    }
    return out;
}

std::string SyncTask::Status() const {
    if (scanningTotal_ >= 0) return fmt::format("总数:{}, 扫描中...", scanningTotal_);
    return node_.Status;
}

core::SyncNodeConfig SyncTask::Snapshot() const {
    std::lock_guard lock(mutex);
    auto n = node_;
    n.Status = Status();
    return n;
}

SyncService::SyncService(SyncEnvironment env) : env_(std::move(env)) {}

SyncService::~SyncService() {
    stop_.request_stop();
    std::lock_guard lock(loopsMutex_);
    loops_.clear();  // joins
}

void SyncService::Init(const core::SyncConfig& stored, bool wifiFlag) {
    core::qvlog::Debug("------------InitFileSync----------------");
    global_ = stored.Switch;
    wifi_ = wifiFlag;
    std::vector<std::shared_ptr<SyncTask>> started;
    {
        std::lock_guard lock(syncMutex_);
        for (const auto& [name, stored_node] : stored.SyncNode) {
            auto node = stored_node;
            node.Name = name;
            node.Status = "初始化...";
            node.SucCount = 0;
            node.FirstScan = true;
            auto task = std::make_shared<SyncTask>(nextGeneration_++, std::move(node));
            tasks_[name] = task;
            started.push_back(task);
        }
    }
    for (auto& t : started) StartLoop(std::move(t));
}

core::SyncConfig SyncService::Record() const {
    core::SyncConfig c;
    c.Index = 1;
    c.Switch = global_.load();
    c.SyncNode.MakePresent();
    for (const auto& [name, task] : tasks_) c.SyncNode[name] = task->Snapshot();
    return c;
}

Status SyncService::SaveLocked() {
    auto s = env_.saveSync(Record());
    if (!s) core::qvlog::Error("UpdateDBByOne GSyncConfig error:{}", s.error());
    return s;
}

std::map<std::string, core::SyncNodeConfig> SyncService::List() const {
    std::vector<std::shared_ptr<SyncTask>> tasks;
    {
        std::lock_guard lock(syncMutex_);
        for (const auto& [name, t] : tasks_) tasks.push_back(t);
    }
    std::map<std::string, core::SyncNodeConfig> out;
    for (const auto& t : tasks) out[t->node_.Name] = t->Snapshot();
    return out;
}

std::shared_ptr<SyncTask> SyncService::Find(const std::string& name) const {
    std::lock_guard lock(syncMutex_);
    auto it = tasks_.find(name);
    return it == tasks_.end() ? nullptr : it->second;
}

Answer SyncService::AddSingleFileSyncTask(const std::string& name, const std::string& localPath,
                                          const std::string& remoteAddr,
                                          const std::string& remotePath,
                                          const std::string& remoteUsername,
                                          const std::string& remotePassword,
                                          std::int32_t scanTime) {
    std::shared_ptr<SyncTask> task;
    {
        std::lock_guard lock(syncMutex_);
        if (tasks_.contains(name)) return {1, name + " exist"};
        core::SyncNodeConfig node;
        node.Name = name;
        node.Channel = 2;
        node.LocalPath = NormaliseSyncPath(localPath);
        node.RemoteAddr = remoteAddr;
        node.RemotePath = NormaliseSyncPath(remotePath);
        node.RemoteUsername = remoteUsername;
        node.RemotePassword = core::Md5Hex(remotePassword);
        node.Switch = true;
        node.Status = "初始化...";
        node.SucCount = 0;
        node.ScanTime = scanTime;
        node.FirstScan = true;
        task = std::make_shared<SyncTask>(nextGeneration_++, std::move(node));
        tasks_[name] = task;
        if (auto s = SaveLocked(); !s) {
            tasks_.erase(name);
            return {1, s.error().message};
        }
    }
    StartLoop(std::move(task));
    return {0, "success"};
}

Answer SyncService::UpdateSingleFileSyncTask(const std::string& name,
                                             const std::string& localPath,
                                             const std::string& remoteAddr,
                                             const std::string& remotePath,
                                             const std::string& remoteUsername,
                                             const std::string& remotePassword,
                                             std::int32_t scanTime) {
    std::lock_guard lock(syncMutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return {1, name + "not exist"};
    auto& t = *it->second;
    core::SyncNodeConfig before;
    {
        std::lock_guard tl(t.mutex);
        if (t.node_.Switch) return {1, "请先停止任务"};
        before = t.node_;
        auto& n = t.node_;
        n.LocalPath = NormaliseSyncPath(localPath);
        n.RemoteAddr = remoteAddr;
        n.RemotePath = NormaliseSyncPath(remotePath);
        n.RemoteUsername = remoteUsername;
        n.ScanTime = scanTime;
        // The page shows "***" for a stored password and sends it back untouched.
        const auto digest = core::Md5Hex(remotePassword);
        if (remotePassword != kMaskedPassword && digest != kPlaceholderDigest)
            n.RemotePassword = digest;
        t.DropClient();
        n.Switch = true;
        n.FirstScan = true;
        t.SetStatus("已更新");
    }
    if (auto s = SaveLocked(); !s) {
        std::lock_guard tl(t.mutex);
        auto& n = t.node_;
        n.LocalPath = before.LocalPath;
        n.RemoteAddr = before.RemoteAddr;
        n.RemotePath = before.RemotePath;
        n.RemoteUsername = before.RemoteUsername;
        n.ScanTime = before.ScanTime;
        n.RemotePassword = before.RemotePassword;
        n.Switch = before.Switch;
        // Runtime fields only while they still hold what this update wrote.
        if (n.FirstScan) n.FirstScan = before.FirstScan;
        if (t.scanningTotal_ < 0 && n.Status == "已更新") n.Status = before.Status;
        return {1, s.error().message};
    }
    std::lock_guard tl(t.mutex);
    t.discardTable_ = true;
    return {0, "success"};
}

Answer SyncService::DeleteSingleFileSyncTask(const std::string& name) {
    std::lock_guard lock(syncMutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return {1, name + "not exist"};
    auto task = it->second;
    {
        std::lock_guard tl(task->mutex);
        if (task->node_.Switch) return {1, "请先停止任务"};
        if (task->Status().find("已停止") == std::string::npos) return {1, "请等待状态停止"};
    }
    tasks_.erase(it);
    if (auto s = SaveLocked(); !s) {
        tasks_[name] = task;
        return {1, s.error().message};
    }
    task->removed_ = true;
    std::lock_guard tl(task->mutex);
    task->cancel_.request_stop();
    return {0, "success"};
}

Answer SyncService::StartSingleFileSyncService(const std::string& name) {
    std::lock_guard lock(syncMutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return {1, name + "not exist"};
    auto& t = *it->second;
    core::SyncNodeConfig before;
    {
        std::lock_guard tl(t.mutex);
        if (t.node_.Switch) return {0, "任务已开启"};
        before = t.node_;
        t.DropClient();
        t.node_.Switch = true;
        t.node_.FirstScan = true;
        t.SetStatus("已启动");
    }
    if (auto s = SaveLocked(); !s) {
        std::lock_guard tl(t.mutex);
        t.node_.Switch = before.Switch;
        if (t.node_.FirstScan) t.node_.FirstScan = before.FirstScan;
        if (t.scanningTotal_ < 0 && t.node_.Status == "已启动") t.node_.Status = before.Status;
        return {1, s.error().message};
    }
    std::lock_guard tl(t.mutex);
    t.discardTable_ = true;
    return {0, "操作成功"};
}

Answer SyncService::StopSingleFileSyncService(const std::string& name) {
    std::lock_guard lock(syncMutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return {1, name + "not exist"};
    auto& t = *it->second;
    core::SyncNodeConfig before;
    {
        std::lock_guard tl(t.mutex);
        if (!t.node_.Switch) return {0, "操作成功"};
        before = t.node_;
        t.node_.Switch = false;
        t.SetStatus("已停止");
        t.node_.FirstScan = true;
        t.DropClient();
        t.node_.SucCount = 0;
    }
    if (auto s = SaveLocked(); !s) {
        std::lock_guard tl(t.mutex);
        t.node_.Switch = before.Switch;
        if (t.node_.FirstScan) t.node_.FirstScan = before.FirstScan;
        if (t.scanningTotal_ < 0 && t.node_.Status == "已停止") t.node_.Status = before.Status;
        if (t.node_.SucCount == 0) t.node_.SucCount = before.SucCount;
        return {1, s.error().message};
    }
    return {0, "操作成功"};
}

Answer SyncService::SetGlobal(bool on) {
    std::lock_guard lock(syncMutex_);
    if (global_.load() == on) return {0, "success"};
    global_ = on;
    if (auto s = SaveLocked(); !s) {
        global_ = !on;
        return {1, s.error().message};
    }
    // A client waiting on a busy drive gives up now; the task scans anew when switched on.
    if (!on)
        for (const auto& [name, task] : tasks_) {
            std::lock_guard tl(task->mutex);
            task->cancel_.request_stop();
        }
    return {0, "success"};
}

Answer SyncService::SetWiFi(bool on) {
    std::lock_guard lock(syncMutex_);
    if (wifi_.load() == on) return {0, "success"};
    if (auto s = env_.saveWiFi(on); !s) {
        core::qvlog::Error("UpdateDBByOne BasicData error:{}", s.error());
        return {1, s.error().message};
    }
    wifi_ = on;
    return {0, "success"};
}

bool SyncService::WiFiGateClosed() const {
    return wifi_.load() && !onWiFiNetwork.load();
}

bool SyncService::Active(SyncTask& task) const {
    if (task.removed_.load() || !global_.load() || WiFiGateClosed()) return false;
    std::lock_guard tl(task.mutex);
    return task.node_.Switch;
}

}  // namespace qvhub::sync
