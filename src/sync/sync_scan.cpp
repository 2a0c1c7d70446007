// A sync task's loop: the one-tick cadence under the switches, the health check of the
// remote and the local folder, the traversal into the task's file table and the
// comparison passes that upload what the remote lacks.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "sync/peer_api.h"
#include "sync/sync_tasks.h"

namespace qvhub::sync {

namespace fs = std::filesystem;

// A peer's error text as the status shows it: at most 200 bytes, cut between characters.
std::string ShortText(std::string_view text) {
    constexpr std::size_t kMost = 200;
    if (text.size() <= kMost) return std::string(text);
    std::size_t end = kMost;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

class TaskLoop {
  public:
    TaskLoop(SyncService& s, std::shared_ptr<SyncTask> task, std::stop_token stop)
        : s_(s), t_(std::move(task)), stop_(stop), name_(t_->node_.Name) {}

    void Run() {
        for (;;) {
            bool first = false;
            if (!WaitUntilDue(first)) return;
            if (!HealthCheck()) {
                if (!s_.env_.clock->SleepFor(s_.env_.timings.failWait, stop_)) return;
                continue;
            }
            Scan(first);
            std::lock_guard tl(t_->mutex);
            t_->node_.FirstScan = false;
        }
    }

  private:
    // Steps of one tick until a scan is due; false when the task is gone.
    bool WaitUntilDue(bool& first) {
        std::int64_t counter = 0;
        for (;;) {
            if (!s_.env_.clock->SleepFor(s_.env_.timings.tick, stop_)) return false;
            std::int32_t scanTime = 0;
            {
                std::lock_guard lock(s_.syncMutex_);
                auto it = s_.tasks_.find(name_);
                if (it == s_.tasks_.end() || it->second->generation != t_->generation)
                    return false;
                ++counter;
                std::lock_guard tl(t_->mutex);
                auto& n = t_->node_;
                if (!s_.global_.load()) {
                    t_->SetStatus(n.Switch ? "全局开关未开启" : "全局开关未开启(已停止)");
                    n.FirstScan = true;
                    continue;
                }
                if (s_.WiFiGateClosed()) {
                    t_->SetStatus(n.Switch ? "仅WiFi模式同步" : "仅WiFi模式同步(已停止)");
                    n.FirstScan = true;
                    continue;
                }
                if (!n.Switch) {
                    t_->SetStatus("已停止");
                    continue;
                }
                if (t_->scanningTotal_ < 0 && n.Status == "初始化...") t_->SetStatus("初始化完成");
                if (n.ScanTime <= 0) n.ScanTime = kDefaultScanTime;
                scanTime = n.ScanTime;
                first = n.FirstScan;
            }
            if (first || counter > scanTime) return true;
        }
    }

    void SetStatus(std::string text) {
        std::lock_guard tl(t_->mutex);
        t_->SetStatus(std::move(text));
    }

    core::SyncNodeConfig Node() {
        std::lock_guard tl(t_->mutex);
        return t_->node_;
    }

    std::shared_ptr<Remote> Client() {
        std::lock_guard tl(t_->mutex);
        return t_->remote_;
    }

    void DropClient() {
        std::lock_guard tl(t_->mutex);
        t_->DropClient();
    }

    // The stat of a remote path through the task's client: code 0 found, 1 failed
    // (taken as absent), -1 no usable client.
    struct StatAnswer {
        int code = 0;
        RemoteInfo info;
        std::string error;
    };

    static std::string_view NoClient(std::int32_t channel) {
        return channel == 1 ? "webdav client is nil"
               : channel == 2 ? "http client is nil"
                              : "BDClient is nil";
    }

    StatAnswer RemoteStat(const std::string& path, std::int32_t channel) {
        StatAnswer a;
        if (path.empty()) {
            a = {-1, {}, "path is nil"};
        } else if (channel < 1 || channel > 3) {
            a = {-1, {}, "not support method"};
        } else if (auto client = Client(); !client) {
            a = {-1, {}, std::string(NoClient(channel))};
        } else if (auto r = client->Stat(path); !r) {
            return {1, {}, r.error().message};
        } else {
            return {0, *r, {}};
        }
        core::qvlog::Error("{}", a.error);
        return a;
    }

    Status Upload(const std::string& remote, const std::string& local, std::int32_t channel) {
        std::string error;
        if (channel == 0) {
            error = "not support local method";
        } else if (channel < 0 || channel > 3) {
            error = "not support method";
        } else if (auto client = Client(); !client) {
            error = NoClient(channel);
        } else {
            return client->UploadFile(remote, local);
        }
        core::qvlog::Error("{}", error);
        return Fail("{}", error);
    }

    // A new client for the task's channel; false with the status written when none.
    bool Connect(const core::SyncNodeConfig& n) {
        auto& env = s_.env_;
        // Every client has a cancel source of its own.
        std::stop_source cancel;
        {
            std::lock_guard tl(t_->mutex);
            t_->cancel_ = cancel;
        }
        if (n.Channel == 1 && env.webdavClient) {
            auto [client, reason] = env.webdavClient(n.RemoteAddr, n.RemoteUsername,
                                                     n.RemotePassword);
            {
                std::lock_guard tl(t_->mutex);
                t_->remote_ = client;
            }
            const auto root = RemoteStat("/", 1);
            if (!client || root.code != 0 || !root.info.isDir) {
                core::qvlog::Error("connect remote failed, skiping...");
                SetStatus("连接对端失败");
                DropClient();
                return false;
            }
            SetStatus("连接对端成功");
            core::qvlog::Info("connect remote webdav success");
            return true;
        }
        if (n.Channel == 2 && env.peerClient) {
            auto [client, reason] = env.peerClient(n.RemoteAddr, n.RemoteUsername,
                                                   n.RemotePassword);
            if (!client) {
                core::qvlog::Error("connect remote({}) user({}) failed: {}", n.RemoteAddr,
                                   n.RemoteUsername, reason);
                SetStatus("连接对端失败:" + reason);
                return false;
            }
            {
                std::lock_guard tl(t_->mutex);
                t_->remote_ = std::move(client);
                t_->SetStatus("连接对端成功");
            }
            core::qvlog::Info("connect remote http success");
            return true;
        }
        if (n.Channel == 3 && env.driveClient) {
            auto client = env.driveClient(cancel.get_token());
            {
                std::lock_guard tl(t_->mutex);
                t_->remote_ = std::move(client);
                t_->SetStatus("连接对端成功");
            }
            // The loop's own end ends the client's waits too.
            links_.emplace(stop_, [cancel]() mutable { cancel.request_stop(); });
            core::qvlog::Info("connect remote baidu client success");
            return true;
        }
        core::qvlog::Error("sync method error, skiping...");
        SetStatus("同步方式有误");
        DropClient();
        return false;
    }

    bool HealthCheck() {
        const auto n = Node();
        {
            // A client whose waits were called off is made anew.
            std::lock_guard tl(t_->mutex);
            if (t_->remote_ && t_->cancel_.stop_requested()) t_->remote_.reset();
        }
        if (!Client() && !Connect(n)) return false;
        struct stat st {};
        const bool found = ::stat(n.LocalPath.c_str(), &st) == 0;
        if (!found || !S_ISDIR(st.st_mode)) {
            // Nothing follows the text for a path that exists but is no folder.
            const std::string err =
                found ? std::string() : fmt::format("stat {}: {}", n.LocalPath, std::strerror(errno));
            core::qvlog::Error("local path({}, err:{}) unexist, skiping...", n.LocalPath, err);
            SetStatus("本端路径不存在" + err);
            return false;
        }
        const auto r = RemoteStat(n.RemotePath, n.Channel);
        if (r.code == 0 && r.info.isDir) return true;
        core::qvlog::Error(
            "remote name:{} path:{} unexist(ret:{}, err:{} isdir:{}, channel:{}), skiping...",
            name_, n.RemotePath, r.code, r.error, r.info.isDir, n.Channel);
        SetStatus("对端路径不存在" + r.error);
        DropClient();
        return false;
    }

    bool Active() { return s_.Active(*t_); }

    void Walk(const std::string& root, const std::string& folder, bool first, bool& changed) {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path() < b.path(); });
        for (const auto& e : entries) {
            if (stop_.stop_requested()) return;
            const auto path = e.path().string();
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                Walk(root, path, first, changed);
                continue;
            }
            if (!Active()) continue;
            // Links, pipes and devices are not sent: a pipe would hold the upload for ever.
            if (!S_ISREG(st.st_mode)) continue;
            const auto name = e.path().filename().string();
            if (IsHiddenSyncName(name)) continue;
            auto rel = fs::path(folder).lexically_relative(root).string();
            // A remote on the other platform reads "\" as a separator, which would put the
            // file elsewhere: such names are left out, and said so once.
            if (name.find('\\') != std::string::npos || rel.find('\\') != std::string::npos) {
                if (skipped_.insert(path).second)
                    core::qvlog::Warning("sync {}: {} not synced, its name holds \"\\\"", name_,
                                         path);
                continue;
            }
            FileDetail d;
            d.Name = name;
            d.Size = st.st_size;
            d.UpdateTime = st.st_mtim.tv_sec;
            d.Flag = fileStateNew;
            d.RelativePath = rel.empty() ? std::string(".") : rel;
            auto found = table_.find(path);
            if (found == table_.end()) {
                table_.emplace(path, std::move(d));
                changed = true;
            } else {
                const bool resized = found->second.Size != d.Size;
                if (resized || first) {
                    changed = true;
                    if (resized) s_.env_.userLog(1, fmt::format("local file({}) update", path));
                    std::lock_guard tl(t_->mutex);
                    if (found->second.Flag == fileStateSynced) --t_->node_.SucCount;
                    found->second = std::move(d);
                }
            }
            std::lock_guard tl(t_->mutex);
            t_->scanningTotal_ = static_cast<std::int64_t>(table_.size());
        }
    }

    void Scan(bool first) {
        std::string remembered;
        {
            std::lock_guard tl(t_->mutex);
            if (t_->discardTable_) {
                table_.clear();
                t_->discardTable_ = false;
            }
            remembered = t_->Status();
            t_->SetStatus(fmt::format("总数:{}", table_.size()));
        }
        const auto n = Node();
        bool changed = false;
        Walk(n.LocalPath, n.LocalPath, first, changed);
        const bool unsynced = std::any_of(table_.begin(), table_.end(), [](const auto& e) {
            return e.second.Flag != fileStateSynced;
        });
        if (changed) {
            if (first && table_.size() < kComparePassLimit) Pass(n, false);
            Pass(n, true);
        } else if (unsynced) {
            // A failed upload stays due: it is tried again at the next scan.
            Pass(n, true);
        } else if (remembered.find("成功") != std::string::npos) {
            SetStatus(fmt::format("总数:{}, 文件未更新", table_.size()));
        } else {
            SetStatus(remembered);
        }
        Summarise();
    }

    // After the passes: the progress text never outlives its traversal, and files that
    // could not be synced are counted with the last error.
    void Summarise() {
        // A pass cut short by a switch or a stop leaves the status to what ended it.
        if (!Active() || stop_.stop_requested()) return;
        std::size_t pending = skipped_.size();
        bool failing = false;
        for (const auto& [local, d] : table_) {
            if (d.Flag == fileStateSynced) continue;
            ++pending;
            failing = failing || !d.LastError.empty();
        }
        std::lock_guard tl(t_->mutex);
        if (pending > 0) {
            t_->SetStatus(fmt::format("总数:{}, 已上传数:{}, 未同步数:{}{}", table_.size(),
                                      t_->node_.SucCount, pending,
                                      failing ? ", 最后错误:" + lastError_ : std::string()));
        } else if (t_->scanningTotal_ >= 0) {
            t_->SetStatus(fmt::format("总数:{}, 已上传数:{}", table_.size(), t_->node_.SucCount));
        }
    }

    void Synced(FileDetail& d) {
        d.Flag = fileStateSynced;
        std::lock_guard tl(t_->mutex);
        ++t_->node_.SucCount;
        t_->SetStatus(fmt::format("总数:{}, 已上传数:{}", table_.size(), t_->node_.SucCount));
    }

    void Pass(const core::SyncNodeConfig& n, bool upload) {
        for (auto& [local, d] : table_) {
            if (!Active() || stop_.stop_requested()) return;
            if (d.Flag == fileStateSynced) continue;
            const auto remote = d.RelativePath == "."
                                    ? n.RemotePath + "/" + d.Name
                                    : n.RemotePath + "/" + d.RelativePath + "/" + d.Name;
            const auto r = RemoteStat(remote, n.Channel);
            // A stat cut short by a stop is no answer: nothing is sent.
            if (!Active() || stop_.stop_requested()) return;
            if (r.info.isDir) {
                s_.env_.userLog(3, fmt::format("destpath is folder({}--->{}) ", local, remote));
                continue;
            }
            if (r.code == -1) {
                core::qvlog::Error("other error: ({}--->{}) failed({})", local, remote, r.error);
                continue;
            }
            if (r.code == 0 && r.info.size == d.Size) {
                Synced(d);
                continue;
            }
            d.Flag = fileStatePending;
            if (!upload) continue;
            Status sent = Upload(remote, local, n.Channel);
            if (!sent) {
                // A file that keeps failing the same way is logged once, not at every pass.
                if (d.LastError != sent.error().message) {
                    d.LastError = sent.error().message;
                    s_.env_.userLog(3, fmt::format("UploadFile syncWay:{} ({}--->{}) failed({})",
                                                   n.Channel, local, remote, sent.error()));
                }
                lastError_ = ShortText(sent.error().message);
                continue;
            }
            d.LastError.clear();
            Synced(d);
        }
    }

    SyncService& s_;
    std::shared_ptr<SyncTask> t_;
    std::stop_token stop_;
    const std::string name_;
    FileTable table_;  // the task's file table; only this loop touches it
    std::set<std::string> skipped_;  // local files left out for their names
    std::string lastError_;          // the latest failed upload's text
    // Ties the drive client's waits to this loop's stop (the latest client's only).
    std::optional<std::stop_callback<std::function<void()>>> links_;
};

void SyncService::StartLoop(std::shared_ptr<SyncTask> task) {
    std::lock_guard lock(loopsMutex_);
    // Threads of ended loops are joined (at once) and dropped first.
    std::erase_if(loops_, [](const Loop& l) { return l.done->load(); });
    ++liveLoops_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    loops_.push_back({done, std::jthread([this, done, task = std::move(task),
                                          stop = stop_.get_token()]() mutable {
                          TaskLoop(*this, std::move(task), stop).Run();
                          --liveLoops_;
                          *done = true;
                      })});
}

}  // namespace qvhub::sync
