#include "core/user_log.h"

#include <fmt/chrono.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "core/json_read.h"
#include "core/json_text.h"

namespace qvhub::core::userlog {
namespace {

using Json = nlohmann::json;

std::string Quote(std::string_view s) {
    // Invalid UTF-8 becomes U+FFFD rather than failing the whole save.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One entry as the file holds it, keys in the entry's field order.
std::string Encode(const LogData& e) {
    return fmt::format(R"({{"Level":{},"Time":{},"Username":{},"Content":{}}})", e.Level, e.Time,
                       Quote(e.Username), Quote(e.Content));
}

std::size_t EncodedSize(const LogData& e) {
    return Encode(e).size();
}

// The count of a folded text: "text(n)" gives n, "text" gives 0, anything else -1.
long long FoldCount(std::string_view newest, std::string_view text) {
    if (newest == text) return 0;
    if (!newest.starts_with(text)) return -1;
    auto rest = newest.substr(text.size());
    if (rest.size() < 3 || rest.front() != '(' || rest.back() != ')') return -1;
    rest = rest.substr(1, rest.size() - 2);
    if (rest.size() > 18 || rest.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    return std::stoll(std::string(rest));
}

// A missing or null member leaves out as it is; another kind, or a number out of
// range, fails.
template <class T>
bool Field(const Json& j, const char* key, T& out) {
    auto v = JsonGetOr<T>(j, key, out);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

Result<std::vector<LogData>> Decode(const std::string& text) {
    const Json j = ParseJson<Json>(text);
    if (j.is_discarded()) return Fail("not JSON");
    std::vector<LogData> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return Fail("not a list");
    out.reserve(j.size());
    for (const auto& item : j) {
        LogData e;
        if (!item.is_object() || !Field(item, "Level", e.Level) || !Field(item, "Time", e.Time) ||
            !Field(item, "Username", e.Username) || !Field(item, "Content", e.Content))
            return Fail("not a list of entries");
        out.push_back(std::move(e));
    }
    return out;
}

std::mutex purgeTaskMutex;             // guards purgeTask
std::unique_ptr<PurgeTask> purgeTask;  // the process-wide log's task
std::mutex userLogLoadMutex;           // guards userLogLoaded; held across the load
bool userLogLoaded = false;            // the process-wide log has read its file

std::string Shorten(std::string_view s) {
    constexpr std::size_t kShown = 256;
    return s.size() <= kShown ? std::string(s) : fmt::format("{}...", s.substr(0, kShown));
}

}  // namespace

void UserLog::SetFile(std::filesystem::path file) {
    std::unique_lock lock(userLogMutex_);
    file_ = std::move(file);
}

Status UserLog::Add(int level, std::int64_t time, std::string_view username,
                    std::string_view text) {
    LogData entry{level, time, qvlog::EscapeControls(qvlog::CutText(username)),
                  qvlog::EscapeControls(qvlog::CutText(text, kMaxContentBytes))};
    const auto entrySize = EncodedSize(entry);
    Status added;
    {
        std::unique_lock lock(userLogMutex_);
        added = AddLocked(std::move(entry), entrySize);
    }
    // Recorded after the lock is released: the service log's lock is taken alone.
    if (!added) qvlog::Error("{}", added.error().message);
    return added;
}

void UserLog::DropOldestLocked() {
    encodedSize_ -= sizes_.front() + (list_.size() > 1 ? 1 : 0);
    list_.pop_front();
    sizes_.pop_front();
    changed_ = true;
}

Status UserLog::AddLocked(LogData entry, std::size_t entrySize) {
    if (entrySize + 2 > kMaxFileBytes)
        return Fail("log size reach limit({}, {})", entrySize, kMaxFileBytes);
    // Full: the oldest entries make room (the newest may be the one a text folds into).
    while (list_.size() > kMaxEntries ||
           (!list_.empty() && encodedSize_ + entrySize + 1 > kMaxFileBytes))
        DropOldestLocked();
    if (!list_.empty()) {
        if (auto count = FoldCount(list_.back().Content, entry.Content); count >= 0) {
            LogData folded = list_.back();
            folded.Content = fmt::format("{}({})", entry.Content, count + 1);
            const auto size = EncodedSize(folded);
            const auto next = encodedSize_ - sizes_.back() + size;
            list_.back() = std::move(folded);
            sizes_.back() = size;
            encodedSize_ = next;
            changed_ = true;
            return {};
        }
    }
    const auto next = encodedSize_ + entrySize + (list_.empty() ? 0 : 1);
    list_.push_back(std::move(entry));
    sizes_.push_back(entrySize);
    encodedSize_ = next;
    changed_ = true;
    return {};
}

Page UserLog::Get(std::int64_t page, std::int64_t pageSize) const {
    std::shared_lock lock(userLogMutex_);
    Page out;
    out.total = list_.size();
    if (pageSize <= 0) return out;
    const auto total = static_cast<std::uint64_t>(list_.size());
    const auto size = static_cast<std::uint64_t>(pageSize);
    // Pages so far out that the skip would overflow are past the end anyway.
    const auto pagesBefore = page >= 2 ? static_cast<std::uint64_t>(page - 1) : 0;
    if (pagesBefore > total / size) return out;
    const auto skip = pagesBefore * size;
    if (total < skip + 1) return out;
    const auto first = total - 1 - skip;
    const auto last = total - skip > size ? total - skip - size : 0;
    for (auto i = first + 1; i-- > last;)
        out.entries.push_back(list_[i]);
    return out;
}

void UserLog::MoveAside(const std::filesystem::path& file, const std::string& why) {
    const auto stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
    auto aside = file;
    aside += ".bad-" + stamp;
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(aside, ec); ++n) {
        aside = file;
        aside += fmt::format(".bad-{}-{}", stamp, n);
    }
    std::filesystem::rename(file, aside, ec);
    if (ec) {
        {
            std::unique_lock lock(userLogMutex_);
            keepFile_ = true;
        }
        qvlog::Error(
            "user log {} {}; it could not be moved aside ({}) and is kept: the log "
            "is not saved until the service starts again",
            file.string(), why, ec.message());
        return;
    }
    qvlog::Error("user log {} {}; moved to {}, a new log starts", file.string(), why,
                 aside.string());
}

void UserLog::Load() {
    qvlog::Info("load logData");
    std::filesystem::path file;
    {
        std::shared_lock lock(userLogMutex_);
        file = file_;
    }
    if (file.empty()) return;
    // The file is read and decoded without the lock, so writers wait only for the merge.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return;  // first start
    if (ec || status.type() != std::filesystem::file_type::regular) {
        MoveAside(file,
                  fmt::format("is not a readable file ({})", ec ? ec.message() : "not a file"));
        return;
    }
    if (auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxFileBytes) {
        MoveAside(file, fmt::format("is larger than {} bytes", kMaxFileBytes));
        return;
    }
    auto text = platform::ReadFileLimited(file, kMaxFileBytes);
    if (!text) {
        qvlog::Error("read {} err", file.string());
        MoveAside(file, fmt::format("cannot be read ({})", text.error().message));
        return;
    }
    auto loaded = Decode(*text);
    if (!loaded) {
        qvlog::Error("parse json error({})", Shorten(*text));
        MoveAside(file, fmt::format("cannot be decoded ({})", loaded.error().message));
        return;
    }
    std::deque<std::size_t> sizes;
    for (const auto& e : *loaded)
        sizes.push_back(EncodedSize(e));

    std::unique_lock lock(userLogMutex_);
    // Entries made before the load are newer than the file's; they follow its entries.
    std::deque<LogData> merged(std::make_move_iterator(loaded->begin()),
                               std::make_move_iterator(loaded->end()));
    const bool hadEntries = !list_.empty();
    for (std::size_t i = 0; i < list_.size(); ++i) {
        merged.push_back(std::move(list_[i]));
        sizes.push_back(sizes_[i]);
    }
    list_ = std::move(merged);
    sizes_ = std::move(sizes);
    encodedSize_ = 2 + (sizes_.empty() ? 0 : sizes_.size() - 1);
    for (auto n : sizes_)
        encodedSize_ += n;
    changed_ = hadEntries;
    // The file and the entries made before the load may together pass the limits that the
    // next load applies: the oldest go, so the saved log still loads.
    while (!list_.empty() && (encodedSize_ > kMaxFileBytes || list_.size() > kMaxEntries))
        DropOldestLocked();
}

Status UserLog::Purge(std::int64_t cutoff) {
    {
        std::unique_lock lock(userLogMutex_);
        bool removed = false;
        while (list_.size() > 1 && list_.front().Time < cutoff) {
            encodedSize_ -= sizes_.front() + 1;
            list_.pop_front();
            sizes_.pop_front();
            removed = true;
        }
        if (removed) changed_ = true;
        if (!changed_) return {};
    }
    return Save();
}

Status UserLog::Save() {
    std::lock_guard saving(userLogSaveMutex_);
    std::string text;
    std::filesystem::path file;
    {
        std::unique_lock lock(userLogMutex_);
        if (!changed_ || file_.empty()) return {};
        if (keepFile_) return Fail("user log {} is kept, not overwritten", file_.string());
        text.reserve(encodedSize_);
        text.push_back('[');
        for (std::size_t i = 0; i < list_.size(); ++i) {
            if (i) text.push_back(',');
            text += Encode(list_[i]);
        }
        text.push_back(']');
        file = file_;
        changed_ = false;
    }
    if (auto s = platform::WriteFileAtomic(file, text, 0600); !s) {
        qvlog::Error("write {} err", file.string());
        qvlog::Error("{}", s.error().message);
        // Still unsaved: the next pass tries again.
        std::unique_lock lock(userLogMutex_);
        changed_ = true;
        return Fail("write {} err", file.string());
    }
    return {};
}

std::size_t UserLog::Size() const {
    std::shared_lock lock(userLogMutex_);
    return list_.size();
}

PurgeTask::PurgeTask(UserLog& log, std::function<int()> daysKept,
                     std::chrono::milliseconds interval)
    : log_(log), thread_([this, daysKept = std::move(daysKept), interval](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any wake;
          while (!stop.stop_requested()) {
              const std::int64_t days = daysKept();
              const std::int64_t begun = std::time(nullptr);
              std::unique_lock lock(m);
              if (wake.wait_for(lock, stop, interval, [] { return false; }) ||
                  stop.stop_requested())
                  break;
              lock.unlock();
              log_.Purge(begun - days * 86400);
          }
      }) {}

PurgeTask::~PurgeTask() {
    thread_.request_stop();
    thread_.join();
    log_.Save();
}

UserLog& ServiceUserLog() {
    static UserLog log;
    return log;
}

void SendUserLogText(int level, std::string_view username, const std::source_location& where,
                     std::string text) {
    const auto serviceLevel = level <= 0   ? qvlog::Level::Debug
                              : level == 1 ? qvlog::Level::Info
                              : level == 2 ? qvlog::Level::Warning
                                           : qvlog::Level::Error;
    qvlog::Write(serviceLevel, where, text);
    if (level <= 0) return;
    ServiceUserLog().Add(level, std::time(nullptr), username, text);
}

Page GetUserLog(std::int64_t page, std::int64_t pageSize) {
    return ServiceUserLog().Get(page, pageSize);
}

void LoadUserLogDB(const std::filesystem::path& confDir, std::function<int()> daysKept) {
    auto& log = ServiceUserLog();
    {
        std::lock_guard load(userLogLoadMutex);
        if (!userLogLoaded) {
            log.SetFile(confDir / kFileName);
            log.Load();
            userLogLoaded = true;
        }
    }
    std::lock_guard lock(purgeTaskMutex);
    purgeTask = std::make_unique<PurgeTask>(log, std::move(daysKept));
}

void SaveUserLogBeforeExit(const std::filesystem::path& confDir) {
    auto& log = ServiceUserLog();
    {
        std::lock_guard load(userLogLoadMutex);
        if (!userLogLoaded) {
            log.SetFile(confDir / kFileName);
            log.Load();
            userLogLoaded = true;
        }
    }
    if (auto s = log.Save(); !s) qvlog::Error("save user log: {}", s.error());
}

void StopUserLogTask() {
    std::unique_ptr<PurgeTask> task;
    {
        std::lock_guard lock(purgeTaskMutex);
        task = std::move(purgeTask);
    }
}

}  // namespace qvhub::core::userlog
